/*
 * Checks layer blending from single-channel arithmetic up to whole images. Numbers worked by hand
 * pin the channel formulas, and BlendChannel then supplies the expected values for the row loops,
 * first on opaque pixels and then through ReferenceBlend with partial alpha and opacity. The layer
 * tests enter by mode name instead and cover the fallback to normal blending and a layer blended
 * with itself. Blending overwrites the lower image, so the tests that run several modes restore or
 * rebuild it before each run. The last test covers the HSV conversions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/geometry/blend.h"
#include "imaging/geometry/blend_rows.h"
#include "imaging/raster/raster.h"
#include "platform/text.h"
#include "tests/imaging/geometry/test_images.h"

namespace vt4::test {

using imaging::BlendBitmaps;
using imaging::BlendChannel;
using imaging::BlendLayers;
using imaging::BlendMode;
using imaging::FromHsv;
using imaging::Hsv;
using imaging::ParseBlendMode;
using imaging::ToHsv;

namespace {

using namespace test::testing;

// The formula of each separable mode on single channels, numbers worked by hand; divisions
// truncate toward zero and nothing is clamped here.
struct ChannelCase {
  const char* mode;
  // D is the lower channel, S the upper one and b the raw result, which may lie outside 0 to 255:
  // dodge of D = 100 by S = 200 gives 457.
  int d, s, b;
};

TEST(BlendChannel, Formulas) {
  const ChannelCase cases[] =
      {
          {"darken", 100, 200, 100},     {"darken", 200, 100, 100},
          {"multiply", 200, 100, 78},    {"multiply", 255, 255, 255},
          {"burn", 200, 100, 116},  // -14080 / 101 = -139.4 truncates to -139
          {"burn", 0, 0, -65025},        {"burn", 255, 0, 255},
          {"lighten", 100, 200, 200},    {"screen", 100, 200, 222},
          {"screen", 0, 0, 0},           {"dodge", 100, 200, 457},
          {"dodge", 1, 255, 256},        {"dodge", 0, 255, 0},
          {"overlay", 100, 200, 156},    {"overlay", 128, 255, 255},
          {"overlay", 200, 100, 188},    {"softlight", 100, 100, 89},
          {"softlight", 100, 200, 145},  {"hardlight", 100, 100, 78},
          {"hardlight", 100, 200, 188},  {"vividlight", 100, 100, 465},
          {"vividlight", 100, 200, -18}, {"vividlight", 3, 128, -768},
          {"vividlight", 3, 127, 768},   {"vividlight", 0, 128, 0},
          {"linearlight", 50, 0, -206},  {"linearlight", 200, 200, 344},
          {"pinlight", 100, 30, 60},     {"pinlight", 100, 200, 144},
          {"pinlight", 100, 129, 100},   {"difference", 100, 200, 100},
          {"difference", 200, 100, 100}, {"exclusion", 100, 200, 143},
          {"exclusion", 200, 200, 88},  // -40.5 truncates toward zero to -40
      };
  for (const auto& c : cases)
    EXPECT_EQ(BlendChannel(ParseBlendMode(platform::U16(c.mode)), c.d, c.s), c.b)
        << c.mode << " D=" << c.d << " S=" << c.s;
}

TEST(BlendMode, NamesAndFallBack) {
  EXPECT_EQ(ParseBlendMode(u"screen"), BlendMode::Screen);
  EXPECT_EQ(ParseBlendMode(u"vividlight"), BlendMode::VividLight);
  EXPECT_EQ(ParseBlendMode(u"value"), BlendMode::Value);
  // Matching is exact, without case folding or trimming, so "Screen" and " screen" both miss. A
  // misspelt name raises no error and gives the same value as "normal".
  for (std::u16string_view name : {u"", u"normal", u"multipy", u"Screen", u" screen"})
    EXPECT_EQ(ParseBlendMode(name), BlendMode::Normal) << platform::ToUtf8(name);
}

// One pixel pair through the whole blend: lower D, upper S, opacity, stored result.
struct PixelCase {
  const char* name;
  const char* mode;
  Pixel d, s;
  int opacity;
  // The whole word is compared, so the stored alpha is tested together with the colour.
  Pixel want;
};

// The leading :: is needed because this namespace has a testing namespace of its own, which an
// unqualified name would find before the one of GoogleTest.
class BlendPixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(BlendPixel, StoresTheExactResult) {
  const PixelCase& c = GetParam();
  // Three pixels to a row are fewer than the eight that fill a 256-bit register, so these cases
  // also cover rows too short for one full AVX2 step.
  auto lower = Uniform(3, 2, c.d);
  auto upper = Uniform(3, 2, c.s);
  BlendLayers(*lower, *upper, platform::U16(c.mode), c.opacity);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(lower->Bitmap()->At(x, y), c.want)
          << c.name << ": " << std::hex << lower->Bitmap()->At(x, y) << " want " << c.want;
}

// Transparency is decided before opacity: over a lower alpha of 0 the upper word is stored
// unchanged even at opacity 10 or 0, while opacity 0 over a visible lower keeps the lower. The
// fractional saturation case also shows that HSV results truncate, as 66.67 is stored as 66
// (0x42).
INSTANTIATE_TEST_SUITE_P(
    Cases, BlendPixel,
    ::testing::Values(
        PixelCase{"multiply by opaque white", "multiply", 0xFF804020, 0xFFFFFFFF, 255, 0xFF804020},
        PixelCase{"screen with opaque black", "screen", 0xFF804020, 0xFF000000, 255, 0xFF804020},
        PixelCase{"difference with itself", "difference", 0xFF804020, 0xFF804020, 255, 0xFF000000},
        PixelCase{"burn far below zero", "burn", 0xFF00FF80, 0xFF000000, 255, 0xFF00FF00},
        PixelCase{"dodge by 256", "dodge", 0xFF000180, 0xFFFFFFFF, 255, 0xFF00FFFF},
        PixelCase{"vividlight at 128", "vividlight", 0xFF000102, 0xFF808080, 255, 0xFF000000},
        PixelCase{"vividlight at 127", "vividlight", 0xFF000102, 0xFF7F7F7F, 255, 0xFF00FFFF},
        // B = -206 enters the mix unclamped: 50 (1 - x) - 206 x < 0, stored 0 (not 24).
        PixelCase{"linearlight mixes unclamped", "linearlight", 0xFF323232, 0xFF000000, 128,
                  0xFF000000},
        PixelCase{"transparent upper", "multiply", 0xFF123456, 0x00FFFFFF, 255, 0xFF123456},
        PixelCase{"transparent upper any mode", "hue", 0x80123456, 0x00FF0000, 200, 0x80123456},
        PixelCase{"transparent lower takes upper", "screen", 0x00123456, 0x80ABCDEF, 10,
                  0x80ABCDEF},
        PixelCase{"transparent lower, hsv mode", "color", 0x00FFFFFF, 0x01020304, 0, 0x01020304},
        PixelCase{"opacity 0 keeps lower", "multiply", 0x80123456, 0xFFFFFFFF, 0, 0x80123456},
        PixelCase{"opacity 0 keeps lower, burn", "burn", 0xFF123456, 0xFF000000, 0, 0xFF123456},
        // Da 128, h 255: A = 128 + round(255 * 127 / 255) = 255 = h, so the colour is B.
        PixelCase{"alpha rule, full h", "multiply", 0x80804020, 0xFF808080, 255, 0xFF402010},
        // h = 128, A = 255: x = 128/255, 200 (1 - x) = 99.6.
        PixelCase{"alpha rule, half upper", "multiply", 0xFFC8C8C8, 0x80000000, 255, 0xFF636363},
        // h = 156, A = 195, x = 0.8: the +0.0001 lifts 99.99999 to 100.
        PixelCase{"alpha rule, both partial", "screen", 0x6464C832, 0xC800FF80, 200, 0xC364F484},
        PixelCase{"value of the upper", "value", 0xFFFF0000, 0xFF808080, 255, 0xFF800000},
        PixelCase{"saturation of grey", "saturation", 0xFFFF0000, 0xFF808080, 255, 0xFFFFFFFF},
        // Lower (200, 100, 50): hue 20, value 200; saturation 1 gives t = 66.67, p = 0.
        PixelCase{"saturation, fractional", "saturation", 0xFFC86432, 0xFFFF0000, 255, 0xFFC84200},
        PixelCase{"color keeps lower value", "color", 0xFF808080, 0xFF00FF00, 255, 0xFF008000},
        PixelCase{"hue of the upper", "hue", 0xFFFF0000, 0xFF0000FF, 255, 0xFF0000FF},
        PixelCase{"hue of grey upper", "hue", 0xFF804020, 0xFF808080, 255, 0xFF804020}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them to
      // be unique, so two cases may not differ in punctuation alone. The cast is needed because
      // isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Every (D, S) pair through the row loops (vectorised, table-driven) must give the clamped
// formula, each channel on its own.
TEST(BlendBitmaps, RowLoopsMatchTheFormulaForAllPairs) {
  // Only separable modes are listed, because BlendChannel sees one channel at a time and the HSV
  // modes need all three together.
  const char* modes[] = {"darken",      "multiply", "burn",       "lighten",   "screen",
                         "dodge",       "overlay",  "softlight",  "hardlight", "vividlight",
                         "linearlight", "pinlight", "difference", "exclusion"};
  auto lower = CBitmap::Create(256, 256);
  auto upper = CBitmap::Create(256, 256);
  auto source = CBitmap::Create(256, 256);
  // Column d and row s enumerate the pairs, and the channels carry different ones so that a
  // mixed-up channel shows. At d = 10, s = 20 the pairs (D, S) are (10, 20), (245, 20) and (30,
  // 235).
  for (int s = 0; s < 256; ++s)
    for (int d = 0; d < 256; ++d) {
      source->Set(d, s, imaging::Argb(255, d, 255 - d, (d + s) & 255));
      upper->Set(d, s, imaging::Argb(255, s, s, 255 - s));
    }
  for (const char* name : modes) {
    BlendMode mode = ParseBlendMode(platform::U16(name));
    // The blend works in place, so the lower image is restored for each mode and source keeps the
    // original D for the comparison. The single copy relies on rows lying without gaps, four bytes
    // to a pixel.
    std::memcpy(lower->Data(), source->Data(), source->PixelCount() * 4);
    // With both layers opaque and full opacity no mixing takes place, so the stored colour is just
    // the clamped formula.
    BlendBitmaps(*lower, *upper, mode, 255);
    for (int s = 0; s < 256; ++s)
      for (int d = 0; d < 256; ++d) {
        Pixel in = source->At(d, s), up = upper->At(d, s);
        auto ch = [&](int sh) {
          int v = BlendChannel(mode, (in >> sh) & 255, (up >> sh) & 255);
          return static_cast<Pixel>(std::clamp(v, 0, 255)) << sh;
        };
        Pixel want = 0xFF000000 | ch(16) | ch(8) | ch(0);
        ASSERT_EQ(lower->At(d, s), want) << name << " D=" << d << " S=" << s;
      }
  }
}

// The alpha rule written out plainly, one pixel at a time, to check the vectorised loops.
Pixel ReferenceBlend(BlendMode mode, Pixel d, Pixel s, int opacity) {
  int da = d >> 24, sa = s >> 24;
  // This test comes first, so when both pixels are transparent the lower one is kept.
  if (sa == 0) return d;
  if (da == 0) return s;
  int h = opacity * sa / 255;
  // Adding 128 and folding the high byte back divides by 255 with rounding. For h = 156 and da =
  // 100, t = 24308 and the sum is (94 + 24308) >> 8 = 95, so a = 195.
  int t = h * (255 - da) + 128;
  int a = da + (((t >> 8) + t) >> 8);
  Pixel out = static_cast<Pixel>(std::clamp(a, 0, 255)) << 24;
  for (int sh : {16, 8, 0}) {
    int dc = (d >> sh) & 255, b = BlendChannel(mode, dc, (s >> sh) & 255);
    int c = b;
    // When h equals a the lower colour has no share, and b is taken without passing through float.
    // Otherwise a is at least da, which is nonzero here, so the division is defined.
    if (h != a) {
      float x = static_cast<float>(h) / static_cast<float>(a);
      c = static_cast<int>(dc * (1 - x) + b * x + 0.0001f);
    }
    // Clamping comes last, since b may be far out of range while it is mixed. Clamping b earlier
    // would turn the linearlight pixel case from 0 into 24.
    out |= static_cast<Pixel>(std::clamp(c, 0, 255)) << sh;
  }
  return out;
}

// Each build of the row loops (baseline, AVX2 where the processor has it) and the public entry
// against the plain rule, for every colour value at many alpha pairs and three opacities.
TEST(BlendBitmaps, MixingLoopsMatchThePlainRule) {
  const char* modes[] = {"darken",      "multiply", "burn",       "lighten",   "screen",
                         "dodge",       "overlay",  "softlight",  "hardlight", "vividlight",
                         "linearlight", "pinlight", "difference", "exclusion"};
  auto lower = CBitmap::Create(256, 256);
  auto upper = CBitmap::Create(256, 256);
  auto source = CBitmap::Create(256, 256);
  for (int s = 0; s < 256; ++s)
    for (int d = 0; d < 256; ++d) {
      // Every lower and upper alpha meets every colour value somewhere; every fourth row is
      // opaque in both layers, which takes the opaque path at full opacity.
      bool opaque = s % 4 == 0;
      source->Set(d, s, imaging::Argb(opaque ? 255 : (d * 7 + s) & 255, d, 255 - d, (d + s) & 255));
      upper->Set(d, s,
                 imaging::Argb(opaque ? 255 : (s * 13 + d * 3) & 255, s, (s * 5) & 255, 255 - s));
    }
  enum Build { kPublic, kBaseline, kAvx2 };
  for (Build build : {kPublic, kBaseline, kAvx2}) {
    // Executing AVX2 instructions on a processor without them would end the whole test program, so
    // that build is skipped there.
    if (build == kAvx2 && !__builtin_cpu_supports("avx2")) continue;
    for (const char* name : modes) {
      BlendMode mode = ParseBlendMode(platform::U16(name));
      // The row functions receive the formula as a table with one line of 256 D values for each S.
      // Entries are 32 bits wide because burn at D = 0, S = 0 gives -65025, which does not fit in
      // 16.
      std::vector<int32_t> table(256 * 256);
      for (int s = 0; s < 256; ++s)
        for (int d = 0; d < 256; ++d) table[s * 256 + d] = BlendChannel(mode, d, s);
      // Opacity 1 makes h = sa / 255 truncate to 0 unless the upper pixel is opaque, so most
      // pixels there must come back with their lower colour intact.
      for (int opacity : {255, 200, 1}) {
        std::memcpy(lower->Data(), source->Data(), source->PixelCount() * 4);
        if (build == kPublic) {
          BlendBitmaps(*lower, *upper, mode, opacity);
        } else {
          imaging::blend_rows::RowFn row = build == kBaseline
                                               ? imaging::blend_rows::BaselineRow(mode)
                                               : imaging::blend_rows::Avx2Row(mode);
          // The assertion leaves the test before a missing row function could be called through a
          // null pointer.
          ASSERT_NE(row, nullptr) << name;
          for (int y = 0; y < 256; ++y)
            row(lower->Row(y), upper->Row(y), 256, opacity, table.data());
        }
        for (int s = 0; s < 256; ++s)
          for (int d = 0; d < 256; ++d)
            ASSERT_EQ(lower->At(d, s),
                      ReferenceBlend(mode, source->At(d, s), upper->At(d, s), opacity))
                << name << " build " << build << " opacity " << opacity << " at " << d << "," << s;
      }
    }
  }
}

TEST(BlendLayers, ALayerIntoItself) {
  // Lower and upper share one bitmap here, so both values of a pixel must be read before the
  // result is written. Any channel minus itself is 0, and the alpha stays 255.
  auto image = Uniform(4, 4, 0xFF804020);
  BlendLayers(*image, *image, u"difference", 255);
  EXPECT_EQ(image->Bitmap()->At(3, 3), 0xFF000000u);
  auto other = Uniform(4, 4, 0x80FFFFFF);
  // The expected image is drawn from a separate copy, so sharing a bitmap cannot influence it.
  auto expect = Uniform(4, 4, 0x80FFFFFF);
  BlendLayers(*other, *other, u"", 255);
  expect->DrawAt(*Uniform(4, 4, 0x80FFFFFF), 0, 0, 255);
  EXPECT_TRUE(SamePixels(*other->Bitmap(), *expect->Bitmap()));
}

TEST(BlendLayers, UnknownNamesBlendNormally) {
  // Normal blending is the image's own source-over drawing with the opacity on the alpha.
  for (int opacity : {255, 128, 0}) {
    auto expect = Uniform(5, 3, 0xFF204060);
    auto upper = Uniform(5, 3, 0xC0FF8000);
    expect->DrawAt(*upper, 0, 0, opacity);
    for (std::u16string_view name : {u"", u"normal", u"multipy"}) {
      // A fresh lower image is needed for each name, because the previous blend has already
      // changed the last one.
      auto lower = Uniform(5, 3, 0xFF204060);
      BlendLayers(*lower, *upper, name, opacity);
      EXPECT_TRUE(SamePixels(*lower->Bitmap(), *expect->Bitmap()))
          << platform::ToUtf8(name) << " opacity " << opacity;
    }
  }
  auto lower = Uniform(1, 1, 0xFF000000);
  BlendLayers(*lower, *Uniform(1, 1, 0x80FFFFFF), u"normal", 255);
  EXPECT_EQ(lower->Bitmap()->At(0, 0), imaging::BlendOver(0xFF000000, 0x80FFFFFF));
}

TEST(Hsv, Conversions) {
  struct Case {
    int r, g, b;
    // Hue is in degrees, saturation runs from 0 to 1 and value from 0 to 255. Greys and black have
    // no defined hue and must give 0 for both hue and saturation.
    float h, s, v;
  } cases[] = {
      {255, 0, 0, 0, 1, 255},     {0, 255, 0, 120, 1, 255},   {0, 0, 255, 240, 1, 255},
      {255, 0, 255, 300, 1, 255}, {128, 128, 128, 0, 0, 128}, {0, 0, 0, 0, 0, 0},
      {255, 255, 0, 60, 1, 255},  {0, 255, 255, 180, 1, 255},
  };
  for (const auto& c : cases) {
    Hsv hsv = ToHsv(c.r, c.g, c.b);
    EXPECT_FLOAT_EQ(hsv.h, c.h) << c.r << "," << c.g << "," << c.b;
    EXPECT_FLOAT_EQ(hsv.s, c.s);
    EXPECT_FLOAT_EQ(hsv.v, c.v);
    int r, g, b;
    FromHsv(hsv, &r, &g, &b);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(b, c.b);
  }
  int r, g, b;
  FromHsv({360.0f, 1.0f, 255.0f}, &r, &g, &b);  // 360 is taken as 0
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(b, 0);
  // A round trip loses at most one step per channel, in every sector of the hue circle.
  for (int cr = 0; cr < 256; cr += 15)
    for (int cg = 0; cg < 256; cg += 15)
      for (int cb = 0; cb < 256; cb += 15) {
        // Steps of 15 reach both 0 and 255, which gives 18 levels per channel and 5832 colours,
        // greys included.
        FromHsv(ToHsv(cr, cg, cb), &r, &g, &b);
        ASSERT_NEAR(r, cr, 1) << cr << "," << cg << "," << cb;
        ASSERT_NEAR(g, cg, 1) << cr << "," << cg << "," << cb;
        ASSERT_NEAR(b, cb, 1) << cr << "," << cg << "," << cb;
      }
}

}  // namespace
}  // namespace vt4::test
