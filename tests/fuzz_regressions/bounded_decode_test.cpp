// Sources whose headers claim more pixels than the bound are refused before any large
// allocation, whatever the format; a source within the bound still decodes. Decoding work is
// bounded too: a GIF frame far larger than its screen is held to the same bound, and a
// progressive JPEG to a count of scans; PNG text chunks, which may each inflate to 16 MB, are
// skipped unread.
#include <gtest/gtest.h>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "tests/fuzz_regressions/fixture.h"

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;

namespace {

struct Claim {
  const char* file;
  int64_t pixels;  // what the header claims
};

// A 1024 x 1024 PNG of zeros in 4 KB, and headers claiming 60000 x 60000 (JPEG, TIFF),
// 65535 x 65535 (GIF screen) and 100000 x 100000 (BMP) over a few bytes of data.
const Claim kClaims[] = {
    {"bomb_1024.png", 1024 * 1024},         {"huge_frame.jpg", 60000LL * 60000},
    {"huge_ifd.tif", 60000LL * 60000},      {"huge_screen.gif", 65535LL * 65535},
    {"huge_header.bmp", 100000LL * 100000},
};

class BoundedDecode : public ::testing::TestWithParam<Claim> {};

TEST_P(BoundedDecode, RefusedOverTheBound) {
  const std::string bytes = ReadFixture(GetParam().file);
  ASSERT_FALSE(bytes.empty());
  for (int64_t bound : {int64_t(1) << 16, GetParam().pixels - 1}) {
    CBaseImage image;
    image.SetMaxSourcePixels(bound);
    EXPECT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::OutOfMemory) << bound;
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BoundedDecode, ::testing::ValuesIn(kClaims),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(BoundedDecode, BombWithinTheBoundDecodes) {
  const std::string bytes = ReadFixture("bomb_1024.png");
  CBaseImage image;
  image.SetMaxSourcePixels(1024 * 1024);
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  ASSERT_NE(image.Bitmap(), nullptr);
  EXPECT_EQ(image.Width(), 1024u);
  EXPECT_EQ(image.Height(), 1024u);
}

// A 1 x 1 screen with a 2000 x 1000 frame of zeros in 2.5 KB: every frame pixel is decoded,
// so before the frame was checked the decoder worked through 2 million pixels (and 655
// million for a 244 KB file) for a one-pixel image, whatever the bound.
struct FrameCase {
  int64_t bound;
  ImageStatus status;
};

class GifFrameOverScreen : public ::testing::TestWithParam<FrameCase> {};

TEST_P(GifFrameOverScreen, FrameHeldToTheBound) {
  const std::string bytes = ReadFixture("gif_frame_over_screen.gif");
  ASSERT_FALSE(bytes.empty());
  CBaseImage image;
  image.SetMaxSourcePixels(GetParam().bound);
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), GetParam().status);
  if (GetParam().status == ImageStatus::Ok) {
    // Within the bound the frame is drawn onto the screen and clipped to it.
    ASSERT_NE(image.Bitmap(), nullptr);
    EXPECT_EQ(image.Width(), 1u);
    EXPECT_EQ(image.Height(), 1u);
  } else {
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, GifFrameOverScreen,
                         ::testing::Values(FrameCase{1 << 16, ImageStatus::OutOfMemory},
                                           FrameCase{2000 * 1000 - 1, ImageStatus::OutOfMemory},
                                           FrameCase{2000 * 1000, ImageStatus::Ok},
                                           FrameCase{100000000, ImageStatus::Ok}));

// A progressive 512 x 512 JPEG whose 300 scans carry no data (11 bytes each): every scan is a
// pass over all blocks, so before scans were counted 20,000 of them in 220 KB cost a second
// at this size and minutes at the full pixel bound. The first |scans| scans of the fixture,
// then the end marker.
struct ScanCase {
  int scans;
  ImageStatus status;
};

class ProgressiveScans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ProgressiveScans, CountOfScansBounded) {
  constexpr int kFixtureScans = 300;
  constexpr size_t kScanBytes = 11;  // SOS segment and one data byte
  const std::string all = ReadFixture("jpeg_300_empty_scans.jpg");
  ASSERT_GT(all.size(), kFixtureScans * kScanBytes + 2);
  const size_t head = all.size() - kFixtureScans * kScanBytes - 2;
  const std::string bytes =
      all.substr(0, head + size_t(GetParam().scans) * kScanBytes) + "\xFF\xD9";
  CBaseImage image;
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), GetParam().status);
  if (GetParam().status == ImageStatus::Ok) {
    EXPECT_EQ(image.Width(), 512u);
    EXPECT_EQ(image.Height(), 512u);
  } else {
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, ProgressiveScans,
                         ::testing::Values(ScanCase{1, ImageStatus::Ok},
                                           ScanCase{10, ImageStatus::Ok},
                                           ScanCase{256, ImageStatus::Ok},
                                           ScanCase{257, ImageStatus::UnknownImageFormat},
                                           ScanCase{300, ImageStatus::UnknownImageFormat}));

// A 4 x 4 PNG with a zTXt chunk inflating to 15 MB (15 KB on disk) and a tEXt chunk. Before
// text chunks were skipped, 50 such chunks in 766 KB cost five seconds of inflating for 16
// pixels. The image with the zTXt chunk repeated |copies| times decodes whole.
class PngTextChunks : public ::testing::TestWithParam<int> {};

TEST_P(PngTextChunks, SkippedAndImageIntact) {
  const std::string one = ReadFixture("png_ztxt_15mb.png");
  ASSERT_GT(one.size(), 33u + 12u);
  const size_t at = 33;  // signature and IHDR
  const uint32_t length = uint32_t(uint8_t(one[at])) << 24 | uint32_t(uint8_t(one[at + 1])) << 16 |
                          uint32_t(uint8_t(one[at + 2])) << 8 | uint32_t(uint8_t(one[at + 3]));
  ASSERT_EQ(one.compare(at + 4, 4, "zTXt"), 0);
  const std::string text_chunk = one.substr(at, 12 + size_t(length));
  std::string bytes = one.substr(0, at);
  for (int i = 0; i < GetParam(); ++i) bytes += text_chunk;
  bytes += one.substr(at + text_chunk.size());

  CBaseImage image;
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  ASSERT_NE(image.Bitmap(), nullptr);
  ASSERT_EQ(image.Width(), 4u);
  ASSERT_EQ(image.Height(), 4u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(image.Bitmap()->Row(y)[x], 0xFF102030u) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Copies, PngTextChunks, ::testing::Values(0, 1, 50));

// ---- metadata and buffers held to their bounds ----------------------------------------------

uint32_t Crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A chunk whose length field says |length| while |data| follows (a claim, not the content).
std::string Chunk(const std::string& type, const std::string& data, uint32_t length) {
  return Be32(length) + type + data + Be32(Crc(type + data));
}
std::string Chunk(const std::string& type, const std::string& data) {
  return Chunk(type, data, uint32_t(data.size()));
}

// A 1 x 1 grey PNG (value 0x80) with |extra| between its header and its pixels.
std::string Png1x1(const std::string& extra) {
  const std::string ihdr = Be32(1) + Be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
  const std::string idat("\x78\x01\x01\x02\x00\xFD\xFF\x00\x80\x00\x82\x00\x81", 13);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + extra + Chunk("IDAT", idat) +
         Chunk("IEND", "");
}

// libpng allocates and zeroes a chunk's claimed length before it reads it, and reports an
// over-long chunk only as a warning: one 57-byte file claiming a 1 GB pCAL, sCAL or sPLT chunk
// cost the service a gigabyte per request. Such claims are refused from the chunk lengths.
TEST(BoundedDecode, PngOverlongChunksRefusedBeforeAllocation) {
  for (const char* type : {"pCAL", "sCAL", "sPLT", "iCCP", "eXIf", "juNk", "PLTE"}) {
    const std::string file = Png1x1(Chunk(type, "\x3f\xff\xff\xff", 0x3FFFFFFFu));
    CBaseImage image;
    EXPECT_EQ(image.LoadMemory(file.data(), file.size()), ImageStatus::UnknownImageFormat) << type;
    EXPECT_EQ(image.Bitmap(), nullptr) << type;
  }
  CBaseImage image;
  const std::string plain = Png1x1("");
  ASSERT_EQ(image.LoadMemory(plain.data(), plain.size()), ImageStatus::Ok);
  EXPECT_EQ(image.Bitmap()->At(0, 0), 0xFF808080u);
}

// A real 120 KB suggested palette: read at the default metadata bound, refused at a smaller one.
TEST(BoundedDecode, PngChunksHeldToTheMetadataBound) {
  std::string splt("big\0\x08", 5);
  for (int i = 0; i < 20000; ++i) splt += std::string("\x10\x20\x30\xff\x00\x01", 6);
  const std::string file = Png1x1(Chunk("sPLT", splt));
  for (int64_t bound : {vt4::imaging::kMaxMetadataBytes, int64_t{64} << 10}) {
    vt4::imaging::DecodeRequest request;
    request.max_metadata_bytes = bound;
    vt4::imaging::DecodedImage out;
    const auto* d = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(vt4::imaging::Decode(d, file.size(), request, &out),
              bound > int64_t(splt.size()) ? ImageStatus::Ok : ImageStatus::UnknownImageFormat)
        << bound;
  }
}

// A 1 x 1 grey TIFF in one tile of |side| x |side| whose 256 stored bytes are 0x80. libtiff
// allocates a whole tile to read one: a 16384-pixel side asked for 256 MB for one pixel.
std::string TiledTiff(uint32_t side) {
  std::string t("II\x2a\x00\x08\x00\x00\x00", 8);
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
  };
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const uint32_t data_at = 8 + 2 + 10 * 12 + 4;
  const Entry entries[] = {{256, 4, 1},       {257, 4, 1},  {258, 3, 8},    {259, 3, 1},
                           {262, 3, 1},       {277, 3, 1},  {322, 4, side}, {323, 4, side},
                           {324, 4, data_at}, {325, 4, 256}};
  t += le(10, 2);
  for (const Entry& e : entries) t += le(e.tag, 2) + le(e.type, 2) + le(1, 4) + le(e.value, 4);
  t += le(0, 4);
  return t + std::string(256, '\x80');
}

TEST(BoundedDecode, TiffTileHeldToTheImageSize) {
  const std::string small = TiledTiff(16), huge = TiledTiff(16384);
  CBaseImage image;
  ASSERT_EQ(image.LoadMemory(small.data(), small.size()), ImageStatus::Ok);
  EXPECT_EQ(image.Bitmap()->At(0, 0), 0xFF808080u);
  EXPECT_EQ(image.LoadMemory(huge.data(), huge.size()), ImageStatus::OutOfMemory);
  EXPECT_EQ(image.Bitmap(), nullptr);
}

// A progressive grey JPEG of |side| x |side| in 119 bytes: one DC scan without data. The
// library keeps every block's coefficients (2 bytes a pixel here) beside the bitmap (4), so a
// tiny file claimed 1.5 times the bitmap's memory beyond it; the two now count together
// against the decode budget (the bitmap of the pixel bound plus four metadata pieces).
std::string ProgressiveJpeg(uint16_t side) {
  auto seg = [](uint8_t marker, const std::string& body) {
    const size_t n = body.size() + 2;
    return std::string{'\xFF', char(marker), char(n >> 8), char(n)} + body;
  };
  const std::string size{char(side >> 8), char(side), char(side >> 8), char(side)};
  return std::string("\xFF\xD8", 2) + seg(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
         seg(0xC2, std::string("\x08", 1) + size + std::string("\x01\x01\x11\x00", 4)) +
         seg(0xC4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0')) +
         seg(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string("\x00\xFF\xD9", 3);
}

TEST(BoundedDecode, ProgressiveCoefficientsCountWithTheBitmap) {
  const std::string file = ProgressiveJpeg(2000);  // 16 MB bitmap, 8 MB of coefficients
  struct Case {
    int64_t max_pixels;
    int min_width;  // size hint
    ImageStatus status;
  } cases[] = {
      {4000000, 0, ImageStatus::OutOfMemory},  // budget 16 + 4 MB
      {6000000, 0, ImageStatus::Ok},           // budget 24 + 4 MB
      {4000000, 250, ImageStatus::Ok},         // an eighth: 0.25 MB bitmap
  };
  for (const Case& c : cases) {
    vt4::imaging::DecodeRequest request;
    request.max_pixels = c.max_pixels;
    request.max_metadata_bytes = 1 << 20;
    request.min_width = c.min_width;
    vt4::imaging::DecodedImage out;
    EXPECT_EQ(vt4::imaging::Decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                   request, &out),
              c.status)
        << c.max_pixels << " " << c.min_width;
  }
}

}  // namespace
