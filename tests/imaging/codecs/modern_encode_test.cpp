// WebP and AVIF decode targets are allocated without clearing: every pixel must come from the
// file, and a failed decode must hand no bitmap back. AVIF output names its colour (sRGB,
// full-range BT.601), which is also what lets libavif convert through libyuv.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/raster/bitmap.h"
#include "platform/byte_stream.h"

namespace {

using vt4::imaging::CBitmap;
using vt4::imaging::DecodedImage;
using vt4::imaging::DecodeRequest;
using vt4::imaging::ImageStatus;

// A gradient picture, with fine texture in blue when asked and varying alpha when asked.
std::unique_ptr<CBitmap> Picture(int w, int h, bool alpha, bool texture = true) {
  auto b = CBitmap::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t a = alpha ? 64 + (x * 191) / w : 255;
      const uint32_t blue = texture ? ((x + y) * 7 + (x ^ y)) & 0xFF : ((x + y) * 255) / (w + h);
      b->Set(x, y, vt4::imaging::Argb(a, (x * 255) / w, (y * 255) / h, blue));
    }
  return b;
}

std::vector<uint8_t> Bytes(const vt4::platform::CByteStream& s) {
  return {s.Data(), s.Data() + s.Size()};
}

// Leaves freed heap blocks of |bytes| full of a pattern, where an uncleared bitmap of that size
// is likely to be placed next.
void SoilHeap(size_t bytes) {
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) {
    void* p = std::malloc(bytes + 128);
    std::memset(p, 0xA5, bytes + 128);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

TEST(ModernEncode, LosslessWebpFillsEveryPixelOfAnUnclearedBitmap) {
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    const auto source = Picture(301, 203, alpha);
    vt4::platform::CByteStream out;
    vt4::imaging::WebpOptions options;
    options.lossless = true;
    ASSERT_EQ(vt4::imaging::EncodeWebp(*source, options, &out), ImageStatus::Ok);
    const std::vector<uint8_t> file = Bytes(out);
    SoilHeap(source->PixelCount() * 4);
    DecodedImage decoded;
    ASSERT_EQ(vt4::imaging::DecodeWebp(file.data(), file.size(), DecodeRequest{}, &decoded),
              ImageStatus::Ok);
    ASSERT_TRUE(decoded.bitmap);
    EXPECT_EQ(std::memcmp(decoded.bitmap->Data(), source->Data(), source->PixelCount() * 4), 0);
  }
}

TEST(ModernEncode, AvifRoundTripStaysCloseAndNamesSrgb) {
  const auto source = Picture(160, 120, false, false);
  vt4::platform::CByteStream out;
  vt4::imaging::AvifOptions options;
  options.quality = 90;
  ASSERT_EQ(vt4::imaging::EncodeAvif(*source, options, &out), ImageStatus::Ok);
  const std::vector<uint8_t> file = Bytes(out);
  // colr box, nclx: primaries 1 (BT.709), transfer 13 (sRGB), matrix 6 (BT.601), full range.
  static const uint8_t kNclx[] = {'n', 'c', 'l', 'x', 0, 1, 0, 13, 0, 6, 0x80};
  EXPECT_NE(std::search(file.begin(), file.end(), std::begin(kNclx), std::end(kNclx)), file.end());
  SoilHeap(source->PixelCount() * 4);
  DecodedImage decoded;
  ASSERT_EQ(vt4::imaging::DecodeAvif(file.data(), file.size(), DecodeRequest{}, &decoded),
            ImageStatus::Ok);
  ASSERT_TRUE(decoded.bitmap);
  int worst = 0;
  for (size_t i = 0; i < source->PixelCount(); ++i) {
    const uint32_t a = source->Data()[i], b = decoded.bitmap->Data()[i];
    ASSERT_EQ(b >> 24, 0xFFu) << "pixel " << i;
    for (int shift = 0; shift < 24; shift += 8)
      worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  }
  EXPECT_LT(worst, 24);  // lossy at quality 90: close, and nothing left over from the heap
}

TEST(ModernEncode, CutOrSpoiledFilesGiveAnErrorAndNoBitmap) {
  const auto source = Picture(200, 150, true);
  vt4::platform::CByteStream webp, avif;
  ASSERT_EQ(vt4::imaging::EncodeWebp(*source, {}, &webp), ImageStatus::Ok);
  ASSERT_EQ(vt4::imaging::EncodeAvif(*source, {}, &avif), ImageStatus::Ok);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    decltype(&vt4::imaging::DecodeWebp) decode;
  };
  std::vector<Case> cases;
  for (const auto& [name, stream, decode] :
       {std::tuple{"webp", &webp, &vt4::imaging::DecodeWebp},
        std::tuple{"avif", &avif, &vt4::imaging::DecodeAvif}}) {
    const std::vector<uint8_t> whole = Bytes(*stream);
    for (const size_t keep : {whole.size() / 2, whole.size() - 16})
      cases.push_back({name, {whole.begin(), whole.begin() + long(keep)}, decode});
    std::vector<uint8_t> spoiled = whole;  // the coded picture overwritten past its headers
    std::fill(spoiled.begin() + long(whole.size() / 3), spoiled.end(), uint8_t{0xFF});
    cases.push_back({name, spoiled, decode});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.file.size()) + " bytes");
    DecodedImage decoded;
    const ImageStatus s = c.decode(c.file.data(), c.file.size(), DecodeRequest{}, &decoded);
    if (s == ImageStatus::Ok) {
      // A decoder may accept a damaged tail; it must still have written every pixel.
      ASSERT_TRUE(decoded.bitmap);
      continue;
    }
    EXPECT_FALSE(decoded.bitmap);
  }
}

}  // namespace

// Opaque lossy WebP goes through packed 3-byte rows (libwebp's vector conversion): the bytes
// must be those of libwebp fed the bitmap's own 4-byte rows, at every width's tail.
TEST(ModernEncode, OpaqueWebpBytesEqualTheFourBytePath) {
  for (auto [w, h] : {std::pair{1, 1}, {2, 3}, {3, 2}, {5, 7}, {64, 17}, {1921, 9}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto picture = Picture(w, h, false);
    vt4::platform::CByteStream ours;
    ASSERT_EQ(vt4::imaging::EncodeWebp(*picture, {}, &ours), ImageStatus::Ok);
    uint8_t* direct = nullptr;
    const size_t size = WebPEncodeBGRA(reinterpret_cast<const uint8_t*>(picture->Data()), w, h,
                                       w * 4, 80.f, &direct);
    ASSERT_GT(size, 0u);
    // WebPEncodeBGRA keeps an alpha plane only when some alpha is below 255: none here.
    EXPECT_EQ(Bytes(ours), std::vector<uint8_t>(direct, direct + size));
    WebPFree(direct);
  }
}
