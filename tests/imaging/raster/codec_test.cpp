// Every decoder delivers the working format (ARGB) at the source's size, whatever the source's
// own layout: palettes, grey, 16-bit samples, interlacing, CMYK, bit fields, row order.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"

namespace {

using vt4::imaging::Argb;
using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

// The ASSERT macros return from this helper alone, so a caller that loops over cases goes on to
// the next one after a mismatch; `what` is what ties the message to its case. The null and size
// checks come before the loop because At() must not be asked for pixels outside the bitmap.
void ExpectPixels(const CBaseImage& img, int w, int h, const std::function<Pixel(int, int)>& f,
                  const char* what) {
  ASSERT_NE(img.Bitmap(), nullptr) << what;
  ASSERT_EQ(img.Width(), static_cast<uint32_t>(w)) << what;
  ASSERT_EQ(img.Height(), static_cast<uint32_t>(h)) << what;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(img.Bitmap()->At(x, y), f(x, y)) << what << " at " << x << "," << y;
}

// Each case pairs the raw sample bytes of a line with the ARGB value expected from them. Png()
// packs the lines into a file, which is loaded and compared pixel by pixel. The lambdas write the
// width out as 9 and the low-depth cases hold hand-packed bytes for nine pixels, so a change of w
// must be carried into them.
TEST(Decoders, PngLayouts) {
  const int w = 9, h = 7;  // odd sizes exercise the interlace passes
  struct Case {
    const char* what;
    PngLayout layout;
    // Gives one full line in normal top-to-bottom order, for interlaced layouts too; splitting
    // into passes is left to Png().
    std::function<std::vector<uint8_t>(int y)> row;
    std::function<Pixel(int, int)> expect;
  };
  // Four RGB triples: red, green, blue and (10, 20, 30), the last appearing below as 0x0A141E.
  const std::vector<uint8_t> palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  std::vector<Case> cases = {
      {"rgba8",
       {6, 8, false, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         // The largest values, 160, 180 and 224, fit a byte, so the casts lose nothing. Column 0
         // has alpha 0 yet is expected to keep its green and blue, so a decoder that cleared or
         // premultiplied transparent pixels would fail here.
         for (int x = 0; x < 9; ++x)
           r.insert(r.end(), {uint8_t(x * 20), uint8_t(y * 30), 7, uint8_t(x * 28)});
         return r;
       },
       [](int x, int y) { return Argb(x * 28, x * 20, y * 30, 7); }},
      {"rgba8 interlaced",
       {6, 8, true, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         for (int x = 0; x < 9; ++x)
           r.insert(r.end(), {uint8_t(x * 20), uint8_t(y * 30), 7, uint8_t(x * 28)});
         return r;
       },
       [](int x, int y) { return Argb(x * 28, x * 20, y * 30, 7); }},
      {"rgb16",
       {2, 16, false, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         // Samples are 16-bit, high byte first. A repeated byte v is v * 257, which scales back to
         // exactly v; blue is 0x807F = 32895, and 32895 / 257 = 127.996, hence 128.
         for (int x = 0; x < 9; ++x)
           r.insert(r.end(),
                    {uint8_t(x * 20), uint8_t(x * 20), uint8_t(y), uint8_t(y), 0x80, 0x7F});
         return r;
       },
       [](int x, int y) { return Argb(255, x * 20, y, 0x80); }},  // 0x807F rounds to 0x80
      {"rgba16",
       {6, 16, false, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         // Alpha runs from 0 to 200 while the colour stays 1, 2, 3, so colour must come through
         // unscaled by alpha.
         for (int x = 0; x < 9; ++x)
           r.insert(r.end(), {1, 1, 2, 2, 3, 3, uint8_t(x * 25), uint8_t(x * 25)});
         return r;
       },
       [](int x, int y) { return Argb(x * 25, 1, 2, 3); }},
      {"grey8",
       {0, 8, false, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         for (int x = 0; x < 9; ++x) r.push_back(uint8_t(x * 10 + y));
         return r;
       },
       [](int x, int y) {
         uint32_t g = x * 10 + y;
         return Argb(255, g, g, g);
       }},
      {"grey1",
       {0, 1, false, {}, {}},
       [](int y) {
         // Nine 1-bit pixels need two bytes, highest bit first: 0xAA is 10101010 for x = 0 to 7,
         // and the top bit of 0x80 is x = 8. Bit 1 widens to 255, not to 1.
         return std::vector<uint8_t>{0xAA, 0x80};
       },
       [](int x, int y) {
         uint32_t g = (x % 2 == 0) ? 255 : 0;
         return Argb(255, g, g, g);
       }},
      {"grey+alpha16",
       {4, 16, false, {}, {}},
       [](int y) {
         std::vector<uint8_t> r;
         // Alpha depends on the row, from 0 to 216; the fully transparent row 0 must still read as
         // grey 0x40.
         for (int x = 0; x < 9; ++x)
           r.insert(r.end(), {0x40, 0x40, uint8_t(y * 36), uint8_t(y * 36)});
         return r;
       },
       [](int x, int y) { return Argb(y * 36, 0x40, 0x40, 0x40); }},
      {"palette+tRNS",
       {3, 8, false, palette, {255, 128, 0}},
       [](int y) {
         std::vector<uint8_t> r;
         for (int x = 0; x < 9; ++x) r.push_back(uint8_t((x + y) % 4));
         return r;
       },
       [](int x, int y) {
         // The tRNS list has three entries for four colours, and PNG makes an index past its end
         // opaque, so index 3 has alpha 255. Index 2 has alpha 0 but keeps its blue.
         static const Pixel p[4] = {0xFFFF0000u, 0x8000FF00u, 0x000000FFu, 0xFF0A141Eu};
         return p[(x + y) % 4];
       }},
      {"palette 2-bit interlaced",
       {3, 2, true, palette, {}},
       [](int y) {
         // 0x1B is 00 01 10 11, the indices 0, 1, 2, 3 from the high bits down. The ninth pixel
         // takes the top two bits of the third byte.
         return std::vector<uint8_t>{0x1B, 0x1B, 0x00};
       },  // 0 1 2 3 0 1 2 3 0
       [](int x, int y) {
         static const Pixel p[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF0A141Eu};
         return p[x % 4];
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < h; ++y) rows.push_back(c.row(y));
    const Bytes png = Png(w, h, c.layout, rows);
    CBaseImage img;
    ASSERT_EQ(img.LoadMemory(png.data(), png.size()), ImageStatus::Ok) << c.what;
    ExpectPixels(img, w, h, c.expect, c.what);
  }
}

// The same index array, in natural row order, serves all four combinations, so interlacing must
// not change the picture. A transparent value of -1 matches no index and leaves the picture
// opaque.
TEST(Decoders, GifFirstFrameWithPaletteTransparencyAndInterlace) {
  // Eleven rows give every GIF interlace pass something to do: rows 0 and 8, then 4, then 2, 6 and
  // 10, then the odd ones.
  const int w = 7, h = 11;
  const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255, 200, 100, 50};
  std::vector<uint8_t> idx(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) idx[y * w + x] = static_cast<uint8_t>((x * 3 + y) % 3);
  for (bool interlace : {false, true}) {
    for (int transparent : {-1, 1}) {
      const Bytes gif = Gif(w, h, palette, idx, transparent, interlace);
      CBaseImage img;
      ASSERT_EQ(img.LoadMemory(gif.data(), gif.size()), ImageStatus::Ok);
      ExpectPixels(
          img, w, h,
          [&](int x, int y) -> Pixel {
            const int i = idx[y * w + x];
            // A transparent pixel is expected as 0 in all four channels, although palette entry 1
            // is white. The PNG cases differ: there the hidden colour is kept.
            if (i == transparent) return 0;
            return Argb(255, palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]);
          },
          interlace ? "interlaced" : "progressive");
    }
  }
}

TEST(Decoders, JpegCmykAndGrey) {
  const int w = 16, h = 8;
  // Adobe CMYK is stored inverted: 255 - C, ... Left half red (C 0, M 1, Y 1, K 0), right
  // half a 50 % grey by K alone.
  std::vector<uint8_t> cmyk;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The halves meet at x = 8, a multiple of JPEG's 8-sample block. In the right half the
      // stored K of 128 means 127 of ink, which leaves grey 128 = 0x80.
      if (x < 8)
        cmyk.insert(cmyk.end(), {255, 0, 0, 255});
      else
        cmyk.insert(cmyk.end(), {255, 255, 255, 128});
    }
  const Bytes jpeg = JpegCmyk(w, h, cmyk);
  CBaseImage img;
  ASSERT_EQ(img.LoadMemory(jpeg.data(), jpeg.size()), ImageStatus::Ok);
  ASSERT_EQ(img.Width(), 16u);
  ASSERT_EQ(img.Height(), 8u);
  // JPEG is lossy, so each channel, alpha included, may be off by up to 8: 0x80 accepts 120 to
  // 136.
  auto near = [](Pixel p, Pixel q) {
    for (int s = 0; s < 32; s += 8) {
      int a = (p >> s) & 255, b = (q >> s) & 255;
      if (std::abs(a - b) > 8) return false;
    }
    return true;
  };
  // Columns 2 and 13 lie well inside their halves, away from the colour change at x = 8.
  EXPECT_TRUE(near(img.Bitmap()->At(2, 3), 0xFFFF0000u)) << std::hex << img.Bitmap()->At(2, 3);
  EXPECT_TRUE(near(img.Bitmap()->At(13, 3), 0xFF808080u)) << std::hex << img.Bitmap()->At(13, 3);

  // Loading into the same image also checks that a second load replaces the first picture and its
  // size. Neither 10 nor 6 is a multiple of 8, so the padding of the blocks must be cut off. The
  // flat grey is held to its exact value.
  const Bytes grey = JpegGrey(10, 6, 77);
  ASSERT_EQ(img.LoadMemory(grey.data(), grey.size()), ImageStatus::Ok);
  ExpectPixels(
      img, 10, 6, [](int, int) { return Argb(255, 77, 77, 77); }, "grey");
}

// Column 0 has alpha 0 over a nonzero blue and is expected as plain 0, so hidden colour is dropped
// here. Only alpha 0 and 255 occur; partial alpha is not covered.
TEST(Decoders, TiffFirstDirectoryWithStraightAlpha) {
  const int w = 5, h = 3;
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rgba.insert(rgba.end(),
                  {uint8_t(x * 50), uint8_t(y * 100), 30, x == 0 ? uint8_t(0) : uint8_t(255)});
  const Bytes tif = TiffRgba(w, h, rgba);
  CBaseImage img;
  ASSERT_EQ(img.LoadMemory(tif.data(), tif.size()), ImageStatus::Ok);
  ExpectPixels(
      img, w, h, [](int x, int y) -> Pixel { return x == 0 ? 0 : Argb(255, x * 50, y * 100, 30); },
      "tiff");
}

// BMP files assembled byte by byte.
struct BmpBuilder {
  // The file so far. U16 and U32 only append, so the order of the calls in Make is the layout of
  // the file.
  Bytes b;
  void U16(uint32_t v) {
    b.push_back(v & 255);
    b.push_back((v >> 8) & 255);
  }
  // Low byte first: 0x00112233 goes out as 33 22 11 00, which in a palette is blue, green, red and
  // a spare byte.
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 255);
  }
  // File header, then a BITMAPINFOHEADER (40) with optional masks and palette.
  static Bytes Make(int w, int h, int bpp, uint32_t compression, const std::vector<uint32_t>& masks,
                    const std::vector<uint32_t>& palette, const Bytes& pixels,
                    uint32_t header = 40) {
    BmpBuilder x;
    // Masks add to the offset only after a 40-byte header, since a longer one contains them. The
    // 565 case gives 14 + 40 + 12 = 66, the V4 case 14 + 108 = 122, and the two-colour 8-bit case
    // 54 + 8 = 62.
    const uint32_t offset = 14 + header +
                            static_cast<uint32_t>(header == 40 ? masks.size() * 4 : 0) +
                            static_cast<uint32_t>(palette.size() * 4);
    x.b = {'B', 'M'};
    x.U32(offset + static_cast<uint32_t>(pixels.size()));
    x.U32(0);
    x.U32(offset);
    x.U32(header);
    x.U32(static_cast<uint32_t>(w));
    // A negative height wraps to its two's complement, -2 to 0xFFFFFFFE, which a reader takes back
    // as a signed value meaning top-down rows.
    x.U32(static_cast<uint32_t>(h));
    x.U16(1);
    x.U16(bpp);
    x.U32(compression);
    x.U32(static_cast<uint32_t>(pixels.size()));
    x.U32(2835);
    x.U32(2835);
    // The count of colours tells the decoder that the table is shorter than the depth allows, as
    // with three colours at 4 bits.
    x.U32(static_cast<uint32_t>(palette.size()));
    x.U32(0);
    if (header == 40) {
      for (uint32_t m : masks) x.U32(m);
    } else {
      // A longer header has fixed places for four masks, so absent ones are written as 0. Zeros
      // then fill it to its declared size: for 108 bytes, from 70 up to 122. The header must be at
      // least 56 bytes, or the masks would overrun the computed offset.
      for (size_t i = 0; i < 4; ++i) x.U32(i < masks.size() ? masks[i] : 0);
      while (x.b.size() < 14 + header) x.b.push_back(0);
    }
    for (uint32_t p : palette) x.U32(p);
    // Pixel bytes are copied as given, so the caller supplies the row padding and the row order.
    x.b.insert(x.b.end(), pixels.begin(), pixels.end());
    return x.b;
  }
};

TEST(Decoders, BmpLayouts) {
  struct Case {
    const char* what;
    Bytes file;
    int w, h;
    // Takes coordinates of the upright picture, with y = 0 at the top, whatever the row order in
    // the file.
    std::function<Pixel(int, int)> expect;
  };
  // 3 x 2 images; rows padded to 4 bytes; bottom-up unless the height is negative.
  std::vector<Case> cases = {
      {"24-bit bottom-up",
       BmpBuilder::Make(3, 2, 24, 0, {}, {}, {1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,
                                              10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0}),
       3, 2,
       [](int x, int y) {
         // The first stored row is the bottom one, so y = 1 starts at byte value 1 and y = 0 at
         // 10. Pixel (2, 0) has base 16, stored as blue 16, green 17, red 18.
         const uint8_t base = static_cast<uint8_t>(y == 1 ? 1 : 10) + x * 3;
         return Argb(255, base + 2, base + 1, base);
       }},
      {"24-bit top-down",
       BmpBuilder::Make(3, -2, 24, 0, {}, {}, {1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,
                                               10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0}),
       3, 2,
       [](int x, int y) {
         // The bytes are those of the bottom-up case, but the first stored row is now y = 0.
         const uint8_t base = static_cast<uint8_t>(y == 0 ? 1 : 10) + x * 3;
         return Argb(255, base + 2, base + 1, base);
       }},
      {"32-bit BI_RGB ignores the fourth byte",
       BmpBuilder::Make(3, 1, 32, 0, {}, {}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0x55}), 3, 1,
       [](int x, int) { return Argb(255, 3 + x * 3, 2 + x * 3, 1 + x * 3); }},
      {"32-bit bitfields with alpha (V4 header)",
       BmpBuilder::Make(2, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {},
                        {1, 2, 3, 0x40, 4, 5, 6, 0}, 108),
       2, 1, [](int x, int) { return x == 0 ? 0x40030201u : 0x00060504u; }},
      {"16-bit 565 bitfields",
       BmpBuilder::Make(2, 1, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0x1F, 0x00}), 2, 1,
       [](int x, int) { return x == 0 ? 0xFFFF0000u : 0xFF0000FFu; }},
      {"16-bit 555 default", BmpBuilder::Make(2, 1, 16, 0, {}, {}, {0xE0, 0x03, 0x00, 0x00}), 2, 1,
       [](int x, int) { return x == 0 ? 0xFF00FF00u : 0xFF000000u; }},
      {"8-bit palette", BmpBuilder::Make(3, 1, 8, 0, {}, {0x00112233, 0x00445566}, {1, 0, 1, 0}), 3,
       1, [](int x, int) { return x == 1 ? 0xFF112233u : 0xFF445566u; }},
      {"4-bit palette",
       BmpBuilder::Make(3, 1, 4, 0, {}, {0x000000FF, 0x0000FF00, 0x00FF0000}, {0x12, 0x00, 0, 0}),
       3, 1,
       [](int x, int) {
         // The high nibble comes first: 0x12 is indices 1 and 2, and the next byte gives 0, so the
         // colours are green, red, blue.
         static const Pixel p[3] = {0xFF00FF00u, 0xFFFF0000u, 0xFF0000FFu};
         return p[x];
       }},
      {"1-bit palette",
       BmpBuilder::Make(10, 1, 1, 0, {}, {0x00000000, 0x00FFFFFF}, {0xA5, 0x80, 0, 0}), 10, 1,
       [](int x, int) {
         // Joins the two data bytes, so that x = 0 reads bit 15 and x = 9 reads bit 6. The
         // remaining six bits are padding.
         const int bits = 0xA580 >> (15 - x);
         return (bits & 1) ? 0xFFFFFFFFu : 0xFF000000u;
       }},
  };
  for (const Case& c : cases) {
    CBaseImage img;
    ASSERT_EQ(img.LoadMemory(c.file.data(), c.file.size()), ImageStatus::Ok) << c.what;
    ExpectPixels(img, c.w, c.h, c.expect, c.what);
  }
}

// Our encoders read back exactly (PNG, BMP) for opaque and transparent pictures alike.
TEST(Encoders, PngAndBmpRoundTripExactly) {
  for (bool alpha : {false, true}) {
    CBaseImage img;
    // With alpha on, column 0 is fully transparent but has green up to 200, so both formats must
    // carry the colour of invisible pixels as well.
    img.ReplaceBitmap(Pattern(13, 5, [alpha](int x, int y) {
      return Argb(alpha ? (x * 19) & 255 : 255, x * 17, y * 50, (x * y) & 255);
    }));
    for (const char16_t* format : {u"png", u"bmp"}) {
      vt4::platform::CByteStream out;
      ASSERT_EQ(img.SaveStream(format, 90, false, &out), ImageStatus::Ok);
      CBaseImage back;
      ASSERT_EQ(back.LoadMemory(out.Data(), out.Size()), ImageStatus::Ok);
      // Compares against the source bitmap itself, so the encoder and decoder must together lose
      // nothing.
      ExpectPixels(
          back, 13, 5, [&](int x, int y) { return img.Bitmap()->At(x, y); },
          alpha ? "alpha" : "opaque");
    }
  }
}

}  // namespace
