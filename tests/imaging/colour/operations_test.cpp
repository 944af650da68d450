// The command tables: names, parameters and defaults reach the algorithms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "language/param_set.h"
#include "imaging/colour/colour_matrix.h"
#include "imaging/colour/filters.h"
#include "imaging/colour/spatial_filter.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "tests/imaging/colour/bitmap_fixture.h"

namespace {

using namespace vt4::imaging;
using namespace vt4::test;
using vt4::imaging::A;

// Searches the colour table and then the filter table, comparing names exactly, and returns the
// first match. An unknown name gives nullptr, which the caller has to check.
OperationFn Find(std::u16string_view name) {
  for (auto table : {ColourOperations(), FilterOperations()})
    for (const COperation& op : table)
      if (op.name == name) return op.run;
  return nullptr;
}

// An image holding a copy of |pixels|.
void Load(CBaseImage& image, const CBitmap& pixels) { image.ReplaceBitmap(pixels.Clone()); }

// Takes the route of a real command: the text is parsed into parameters, cmd selects the function,
// and the function receives the whole parameter set to pick out its own values.
ImageStatus RunCommandLine(CBaseImage& image, std::u16string_view command) {
  const vt4::language::CParamSet params = vt4::language::ParseCommandText(command);
  OperationFn fn = Find(params.GetString(u"cmd"));
  // This expectation records the failure but does not stop, so the next line still has to guard
  // the call through a null pointer. Copying the command into a narrow string is enough for the
  // message, as the commands are plain ASCII.
  EXPECT_NE(fn, nullptr) << std::string(command.begin(), command.end());
  return fn ? fn(image, params, CRunContext{}) : ImageStatus::GenericError;
}

TEST(ColourOperationsTest, EveryCommandIsRegistered) {
  // Find covers both tables, so a name counts as registered in whichever of the two it stands.
  for (std::u16string_view name :
       {u"adjust", u"adjustrgb", u"autolevel", u"negative", u"sepia", u"gray", u"blur", u"smooth",
        u"sharpen", u"jitter", u"noise", u"oilpaint"})
    EXPECT_NE(Find(name), nullptr);
}

TEST(ColourOperationsTest, EveryCommandKeepsSemiTransparentAlpha) {
  struct Case {
    std::u16string_view command;
    // The largest difference in alpha allowed for this command.
    int tolerance;
  };
  const Case cases[] = {
      {u"cmd=adjust&contrast=20&brightness=10&saturation=-30&hue=40&gamma=20", 0},
      {u"cmd=adjustrgb&red=50&green=-20", 0},
      {u"cmd=autolevel&min=0.2&max=0.8", 0},
      {u"cmd=negative", 0},
      {u"cmd=sepia", 0},
      {u"cmd=gray", 0},
      {u"cmd=blur&hradius=7&vradius=3", 1},  // alpha is blurred like the colours
      {u"cmd=smooth&weight=2", 0},
      {u"cmd=sharpen&weight=4", 0},
      {u"cmd=jitter", 0},
      {u"cmd=oilpaint&radius=4", 0},
  };
  auto pixels = Varied(24, 18, 7);
  // All pixels get the same half-opaque alpha. It lies far from both 0 and 255, so a command that
  // forced either value would be noticed.
  for (size_t i = 0; i < pixels->PixelCount(); ++i)
    pixels->Data()[i] = (pixels->Data()[i] & 0x00FFFFFFu) | 0x80000000u;
  for (const Case& c : cases) {
    // A new image is loaded for each command, so one command's result never becomes the next one's
    // input.
    CBaseImage image;
    Load(image, *pixels);
    EXPECT_EQ(RunCommandLine(image, c.command), ImageStatus::Ok);
    ASSERT_EQ(image.Width(), 24u);
    ASSERT_EQ(image.Height(), 18u);
    // Alpha is converted to int before 0x80 is subtracted; in unsigned arithmetic a value just
    // below 0x80 would wrap to a huge number.
    for (size_t i = 0; i < pixels->PixelCount(); ++i)
      ASSERT_LE(std::abs(static_cast<int>(A(image.Bitmap()->Data()[i])) - 0x80), c.tolerance)
          << std::string(c.command.begin(), c.command.end());
  }
  // Speckles are drawn over the image, so they can only add opacity.
  CBaseImage image;
  Load(image, *pixels);
  EXPECT_EQ(RunCommandLine(image, u"cmd=noise&amount=100"), ImageStatus::Ok);
  for (size_t i = 0; i < pixels->PixelCount(); ++i) ASSERT_GE(A(image.Bitmap()->Data()[i]), 0x80u);
}

// A command and the algorithm call it must amount to.
TEST(ColourOperationsTest, ParametersAndDefaults) {
  // direct is a plain function pointer, which works because none of the lambdas captures anything.
  // An empty lambda states that the command must leave the pixels alone.
  struct Case {
    std::u16string_view command;
    void (*direct)(CBitmap&);
  };
  // The rows also show how values are limited. Contrast 500 acts as 100, and its capital letter
  // shows that parameter names ignore case. Smoothing weight 9 becomes kernel size 7. Sharpening
  // adds 14 to its weight, so weight 1 gives centre 15, and weight 9 is first cut to 5, giving 19.
  // An oil paint radius of 1 is raised to 2.
  const Case cases[] = {
      {u"cmd=adjust&hue=30&gamma=-20",
       [](CBitmap& b) { ApplyColorMatrix(b, AdjustMatrix(0, 0, 0, 30), AdjustGamma(-20)); }},
      {u"cmd=adjust&Contrast=500",
       [](CBitmap& b) { ApplyColorMatrix(b, AdjustMatrix(100, 0, 0, 0)); }},
      {u"cmd=adjustrgb&red=0&green=0&blue=0", [](CBitmap&) {}},  // nothing at all
      {u"cmd=adjustrgb&blue=-100", [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(0, 0, -100)); }},
      {u"cmd=autolevel", [](CBitmap&) {}},
      {u"cmd=autolevel&min=0.1&max=0.9", [](CBitmap& b) { Levels(b, 0.1f, 0.9f); }},
      {u"cmd=blur", [](CBitmap& b) { vt4::imaging::GaussianBlur(b, 5, 5); }},
      {u"cmd=blur&hradius=0.5&vradius=1000",
       [](CBitmap& b) { vt4::imaging::GaussianBlur(b, 1, 256); }},
      {u"cmd=smooth",
       [](CBitmap& b) {
         vt4::imaging::CSpatialSmoothing f(3);
         vt4::imaging::Apply(f, b);
       }},
      {u"cmd=smooth&weight=9",
       [](CBitmap& b) {
         vt4::imaging::CSpatialSmoothing f(7);
         vt4::imaging::Apply(f, b);
       }},
      {u"cmd=sharpen",
       [](CBitmap& b) {
         vt4::imaging::CSpatialSharpen f(15);
         vt4::imaging::Apply(f, b);
       }},
      {u"cmd=sharpen&weight=9",
       [](CBitmap& b) {
         vt4::imaging::CSpatialSharpen f(19);
         vt4::imaging::Apply(f, b);
       }},
      {u"cmd=oilpaint", [](CBitmap& b) { vt4::imaging::OilPaint(b, 3); }},
      {u"cmd=oilpaint&radius=1", [](CBitmap& b) { vt4::imaging::OilPaint(b, 2); }},
      {u"cmd=noise&amount=0", [](CBitmap&) {}},
  };
  for (const Case& c : cases) {
    auto want = Varied(21, 13, 5, 9);
    CBaseImage image;
    // Load clones the pixels, so the direct call further down can change want without touching the
    // image under test.
    Load(image, *want);
    EXPECT_EQ(RunCommandLine(image, c.command), ImageStatus::Ok);
    c.direct(*want);
    EXPECT_TRUE(SamePixels(*image.Bitmap(), *want))
        << std::string(c.command.begin(), c.command.end());
  }
}

TEST(ColourOperationsTest, RandomCommandsUseTheirDefaults) {
  struct Case {
    std::u16string_view command;
    void (*direct)(CBitmap&);
  };
  // Only the name is given in the first and last rows, so they pin the defaults: radius 8 for
  // jitter and amount 20 for noise. The middle row shows 99 cut to 32.
  const Case cases[] = {
      {u"cmd=jitter", [](CBitmap& b) { vt4::imaging::Jitter(b, 8); }},
      {u"cmd=jitter&radius=99", [](CBitmap& b) { vt4::imaging::Jitter(b, 32); }},
      {u"cmd=noise", [](CBitmap& b) { vt4::imaging::AddNoise(b, 20); }},
  };
  for (const Case& c : cases) {
    auto pixels = Varied(21, 13, 5, 9);
    CBaseImage image;
    Load(image, *pixels);
    auto want = pixels->Clone();
    // Random numbers come from a generator per thread, so the command runs on a new thread to
    // begin at its starting state. Joining at once makes the captured references last long enough
    // and lets the two runs follow each other. Run on one thread, the second would continue the
    // first one's sequence and never match.
    std::thread([&] { EXPECT_EQ(RunCommandLine(image, c.command), ImageStatus::Ok); }).join();
    std::thread([&] { c.direct(*want); }).join();  // the same fresh generator
    EXPECT_TRUE(SamePixels(*image.Bitmap(), *want))
        << std::string(c.command.begin(), c.command.end());
  }
}

TEST(ColourOperationsTest, ImageWithoutPixels) {
  struct Case {
    std::u16string_view command;
    ImageStatus want;
  };
  // The colour commands and noise report success when there are no pixels, as there is nothing to
  // change. Blur and oil paint report an invalid parameter instead, so a caller has to expect both
  // answers.
  const Case cases[] = {
      {u"cmd=adjust&hue=3", ImageStatus::Ok},
      {u"cmd=gray", ImageStatus::Ok},
      {u"cmd=noise", ImageStatus::Ok},
      {u"cmd=blur", ImageStatus::InvalidParameter},
      {u"cmd=oilpaint", ImageStatus::InvalidParameter},
  };
  for (const Case& c : cases) {
    // Nothing is loaded, so the image has no bitmap when the command reaches it.
    CBaseImage image;
    EXPECT_EQ(RunCommandLine(image, c.command), c.want)
        << std::string(c.command.begin(), c.command.end());
  }
}

}  // namespace
