// Files that third-party test suites carry and that our decoders once read wrongly: TIFF
// orientations that swap rows and columns, CIELab white, BigTIFF, CMYK JPEG without the Adobe
// marker, BMP run-length data, bad palette indices and pixel offsets, GIF without colour
// tables. Each picture is made here, small, with the property that showed the fault.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"

namespace {

using vt4::imaging::Argb;
using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

void ExpectPixels(const Bytes& file, int w, int h, const std::function<Pixel(int, int)>& f,
                  const std::string& what) {
  CBaseImage img;
  ASSERT_EQ(img.LoadMemory(file.data(), file.size()), ImageStatus::Ok) << what;
  ASSERT_EQ(img.Width(), static_cast<uint32_t>(w)) << what;
  ASSERT_EQ(img.Height(), static_cast<uint32_t>(h)) << what;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(img.Bitmap()->At(x, y), f(x, y)) << what << " at " << x << "," << y;
}

// ---- TIFF -----------------------------------------------------------------------------------

// A stored w x h raster whose every pixel differs, and where the upright picture's (x, y) is in
// it for each orientation (the TIFF and EXIF meaning: 5 to 8 swap rows and columns).
Pixel Stored(int c, int r) { return Argb(255, 10 + c * 9, 20 + r * 11, (c * 7 + r * 3) & 255); }

Pixel Upright(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 1:
      return Stored(x, y);
    case 2:
      return Stored(w - 1 - x, y);
    case 3:
      return Stored(w - 1 - x, h - 1 - y);
    case 4:
      return Stored(x, h - 1 - y);
    case 5:
      return Stored(y, x);
    case 6:
      return Stored(y, h - 1 - x);
    case 7:
      return Stored(w - 1 - y, h - 1 - x);
    default:
      return Stored(w - 1 - y, x);  // 8
  }
}

std::vector<uint8_t> StoredSamples(int w, int h) {
  std::vector<uint8_t> rgba;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const Pixel p = Stored(c, r);
      rgba.insert(rgba.end(), {vt4::imaging::R(p), vt4::imaging::G(p), vt4::imaging::B(p), 255});
    }
  return rgba;
}

TEST(DecoderFaults, TiffOrientationsComeOutUpright) {
  struct Shape {
    const char* what;
    int w, h, tile;
    bool big;
  } shapes[] = {
      {"strip", 5, 3, 0, false}, {"tiles", 37, 21, 16, false}, {"BigTIFF tiles", 37, 21, 16, true}};
  for (const Shape& s : shapes) {
    const std::vector<uint8_t> samples = StoredSamples(s.w, s.h);
    for (int o = 1; o <= 8; ++o) {
      TiffLayout layout;
      layout.orientation = o;
      layout.tile = s.tile;
      layout.big = s.big;
      const bool turned = o >= 5;
      ExpectPixels(
          Tiff(s.w, s.h, layout, samples), turned ? s.h : s.w, turned ? s.w : s.h,
          [&](int x, int y) { return Upright(o, x, y, s.w, s.h); },
          std::string(s.what) + " orientation " + std::to_string(o));
    }
  }
}

// A turned picture whose strip is larger than the metadata bound is read in several bands.
TEST(DecoderFaults, TiffTurnedInBands) {
  const int w = 200, h = 120;
  TiffLayout layout;
  layout.orientation = 6;
  const Bytes file = Tiff(w, h, layout, StoredSamples(w, h));
  vt4::imaging::DecodeRequest request;
  request.max_metadata_bytes = 65536;  // bands of 80 stored rows (800 bytes each)
  vt4::imaging::DecodedImage out;
  ASSERT_EQ(vt4::imaging::Decode(file.data(), file.size(), request, &out), ImageStatus::Ok);
  ASSERT_EQ(out.bitmap->Width(), h);
  ASSERT_EQ(out.bitmap->Height(), w);
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < h; ++x)
      ASSERT_EQ(out.bitmap->At(x, y), Upright(6, x, y, w, h)) << x << "," << y;
}

TEST(DecoderFaults, BigTiffIsRecognised) {
  TiffLayout layout;
  layout.big = true;
  const Bytes file = Tiff(5, 3, layout, StoredSamples(5, 3));
  ASSERT_EQ(std::memcmp(file.data(), "II+\0", 4), 0);
  ExpectPixels(file, 5, 3, Stored, "BigTIFF strip");
}

TEST(DecoderFaults, CieLabWhiteIsWhiteAndGreyIsNeutral) {
  TiffLayout layout;
  layout.photometric = 8;  // CIELab: L 0..255 for 0..100, a and b signed
  layout.samples = 3;
  const std::vector<uint8_t> lab = {255, 0, 0, 128, 0, 0, 0, 0, 0};
  CBaseImage img;
  const Bytes file = Tiff(3, 1, layout, lab);
  ASSERT_EQ(img.LoadMemory(file.data(), file.size()), ImageStatus::Ok);
  EXPECT_EQ(img.Bitmap()->At(0, 0), 0xFFFFFFFFu);
  // L* 50.2 is sRGB 119 on every channel.
  EXPECT_EQ(img.Bitmap()->At(1, 0), 0xFF777777u) << std::hex << img.Bitmap()->At(1, 0);
  EXPECT_EQ(img.Bitmap()->At(2, 0), 0xFF000000u);
}

// ---- JPEG -----------------------------------------------------------------------------------

TEST(DecoderFaults, CmykJpegWithoutAdobeMarkerReadsAsAdobe) {
  const int w = 16, h = 8;
  // Stored inverted: left half red (C 0, M 1, Y 1, K 0), right half 50 % grey by K.
  std::vector<uint8_t> cmyk;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      cmyk.insert(cmyk.end(), x < 8 ? std::initializer_list<uint8_t>{255, 0, 0, 255}
                                    : std::initializer_list<uint8_t>{255, 255, 255, 128});
  for (bool marker : {true, false}) {
    const Bytes jpeg = JpegCmyk(w, h, cmyk, marker);
    CBaseImage img;
    ASSERT_EQ(img.LoadMemory(jpeg.data(), jpeg.size()), ImageStatus::Ok);
    auto near = [](Pixel p, Pixel q) {
      for (int s = 0; s < 32; s += 8)
        if (std::abs(int((p >> s) & 255) - int((q >> s) & 255)) > 8) return false;
      return true;
    };
    EXPECT_TRUE(near(img.Bitmap()->At(2, 3), 0xFFFF0000u))
        << marker << std::hex << " " << img.Bitmap()->At(2, 3);
    EXPECT_TRUE(near(img.Bitmap()->At(13, 3), 0xFF808080u))
        << marker << std::hex << " " << img.Bitmap()->At(13, 3);
  }
}

// ---- BMP ------------------------------------------------------------------------------------

// A BMP with a 40-byte header, the given palette, bits, compression and pixel bytes; the pixel
// offset is the palette's end unless given.
Bytes Bmp(int w, int h, int bpp, uint32_t compression, const std::vector<uint32_t>& palette,
          const Bytes& pixels, int64_t offset = -1) {
  Bytes b = {'B', 'M'};
  auto u16 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  const uint32_t end = 14 + 40 + static_cast<uint32_t>(palette.size() * 4);
  u32(end + static_cast<uint32_t>(pixels.size()));
  u32(0);
  u32(offset < 0 ? end : static_cast<uint32_t>(offset));
  u32(40);
  u32(static_cast<uint32_t>(w));
  u32(static_cast<uint32_t>(h));
  u16(1);
  u16(bpp);
  u32(compression);
  u32(static_cast<uint32_t>(pixels.size()));
  u32(2835);
  u32(2835);
  u32(static_cast<uint32_t>(palette.size()));
  u32(0);
  for (uint32_t p : palette) u32(p);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

TEST(DecoderFaults, BmpRunLengthPalettesAndOffsets) {
  const std::vector<uint32_t> pal = {0x000000FF, 0x0000FF00, 0x00FF0000, 0x00FFFFFF};
  const Pixel kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u, kRed = 0xFFFF0000u, kWhite = 0xFFFFFFFFu;
  const Pixel colour[4] = {kBlue, kGreen, kRed, kWhite};
  auto rows = [&](std::vector<std::vector<int>> top_down) {
    return [top_down, colour](int x, int y) { return colour[top_down[y][x]]; };
  };
  struct Case {
    const char* what;
    Bytes file;
    int w, h;
    std::function<Pixel(int, int)> expect;
  } cases[] = {
      // Rows bottom-up: a run of 2 x index 2 and an absolute run (1, 3, 1) with its pad byte,
      // end of line; then a run cut at the row's end, end of bitmap.
      {"RLE8 runs, absolute, end of line and bitmap",
       Bmp(5, 2, 8, 1, pal, {2, 2, 0, 3, 1, 3, 1, 0, 0, 0, 9, 1, 0, 1}), 5, 2,
       rows({{1, 1, 1, 1, 1}, {2, 2, 1, 3, 1}})},
      // A delta of (2 right, 1 up) leaves pixels at index 0.
      {"RLE8 delta", Bmp(4, 2, 8, 1, pal, {1, 3, 0, 2, 2, 1, 2, 1, 0, 1}), 4, 2,
       rows({{0, 0, 0, 1}, {3, 0, 0, 0}})},
      // RLE4: a run alternates its two nibbles; an absolute run of 5 takes 3 bytes and a pad
      // byte.
      {"RLE4 runs and odd absolute run",
       Bmp(9, 1, 4, 2, pal, {4, 0x12, 0, 5, 0x30, 0x10, 0x20, 0, 0, 1}), 9, 1,
       rows({{1, 2, 1, 2, 3, 0, 1, 0, 2}})},
      // Indices past the four colours are opaque black.
      {"8-bit palette index past the colours", Bmp(3, 1, 8, 0, pal, {3, 4, 255, 0}), 3, 1,
       [&](int x, int) { return x == 0 ? kWhite : 0xFF000000u; }},
      {"RLE8 index past the colours", Bmp(2, 1, 8, 1, pal, {1, 2, 1, 200, 0, 1}), 2, 1,
       [&](int x, int) { return x == 0 ? kRed : 0xFF000000u; }},
      // A pixel offset at the header's end (the palette's start) means the pixels that follow
      // the palette.
      {"offset at the palette", Bmp(3, 1, 8, 0, pal, {2, 1, 0, 0}, 54), 3, 1,
       [&](int x, int) { return colour[2 - x]; }},
  };
  for (const Case& c : cases) ExpectPixels(c.file, c.w, c.h, c.expect, c.what);
}

// ---- GIF ------------------------------------------------------------------------------------

TEST(DecoderFaults, GifWithoutColourTablesReadsIndicesAsGrey) {
  // 2 x 1, no global or local table; LZW (minimum code size 2) of clear, 0, 3, end.
  const Bytes gif = {'G',  'I', 'F',  '8',  '9', 'a', 2, 0, 1, 0,
                     0x00, 0,   0,                                    // screen, no table
                     0x2C, 0,   0,    0,    0,   2,   0, 1, 0, 0x00,  // image, no table
                     2,    2,   0xC4, 0x0A, 0,   0x3B};
  ExpectPixels(
      gif, 2, 1, [](int x, int) { return x == 0 ? 0xFF000000u : 0xFF030303u; }, "no colour table");
}

}  // namespace
