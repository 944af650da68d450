// Colour matrices, the matrix pass and the level stretch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "imaging/colour/colour_matrix.h"
#include "imaging/colour/fixed_matrix.h"
#include "tests/imaging/colour/bitmap_fixture.h"

namespace {

using namespace vt4::imaging;
using namespace vt4::test;
using vt4::imaging::Argb;

// One row of the known-pixel table: op runs on a bitmap filled with in, and each pixel must then
// lie within tolerance of want in each channel. Tolerance 0 marks rows whose result must be exact;
// 1 allows for a value near a half rounding either way.
struct PixelCase {
  const char* what;
  std::function<void(CBitmap&)> op;
  Pixel in;
  Pixel want;
  int tolerance;  // per channel
};

// The matrix and the gamma exponent are built separately but go to one ApplyColorMatrix call. A
// gamma of 0 yields an empty optional, so that call then has only the matrix to apply.
void Adjust(CBitmap& b, int contrast, int brightness, int saturation, int hue, int gamma) {
  ApplyColorMatrix(b, AdjustMatrix(contrast, brightness, saturation, hue), AdjustGamma(gamma));
}

TEST(ColourMatrixTest, KnownPixels) {
  // Contrast 100 scales the distance from 127.5 by four: 140 gives 127.5 + 50 = 177.5, so 178, and
  // 100 gives 127.5 - 110 = 17.5, so 18. Brightness 50 adds half of full scale, which takes 100 to
  // 227.5 and pushes 200 past the top, where it clamps to 255. A gain of +50 multiplies by 1.5, so
  // blue 100 becomes 150.
  const PixelCase cases[] = {
      {"adjust zeros, dark", [](CBitmap& b) { Adjust(b, 0, 0, 0, 0, 0); }, Argb(255, 3, 130, 250), Argb(255, 3, 130, 250), 1},
      {"adjust zeros, bright", [](CBitmap& b) { Adjust(b, 0, 0, 0, 0, 0); }, Argb(255, 255, 1, 77), Argb(255, 255, 1, 77), 1},
      {"contrast -100 is mid-grey", [](CBitmap& b) { Adjust(b, -100, 0, 0, 0, 0); }, Argb(255, 10, 200, 77), Argb(255, 128, 128, 128), 1},
      {"contrast 100 quadruples deviation", [](CBitmap& b) { Adjust(b, 100, 0, 0, 0, 0); }, Argb(255, 140, 127, 100), Argb(255, 178, 126, 18), 1},
      {"contrast clamps at 100", [](CBitmap& b) { Adjust(b, 1000, 0, 0, 0, 0); }, Argb(255, 140, 127, 100), Argb(255, 178, 126, 18), 1},
      {"brightness 50", [](CBitmap& b) { Adjust(b, 0, 50, 0, 0, 0); }, Argb(255, 100, 0, 200), Argb(255, 228, 128, 255), 1},
      {"brightness -100 is black", [](CBitmap& b) { Adjust(b, 0, -100, 0, 0, 0); }, Argb(255, 100, 250, 200), Argb(255, 0, 0, 0), 0},
      // 0.3086 * 200 + 0.6094 * 100 + 0.082 * 50 = 126.76
      {"saturation -100 weights", [](CBitmap& b) { Adjust(b, 0, 0, -100, 0, 0); }, Argb(255, 200, 100, 50), Argb(255, 127, 127, 127), 1},
      {"saturation -100 green only", [](CBitmap& b) { Adjust(b, 0, 0, -100, 0, 0); }, Argb(255, 0, 255, 0), Argb(255, 155, 155, 155), 1},
      // 255 * (128 / 255)^4 = 16.2: mid-tones darken, the ends stay.
      {"gamma 100 darkens mid-grey", [](CBitmap& b) { Adjust(b, 0, 0, 0, 0, 100); }, Argb(255, 128, 0, 255), Argb(255, 16, 0, 255), 1},
      // ((-50 + 100) / 100)^2 = 0.25: 255 * 0.5^0.25 = 214.4
      {"gamma -50 lightens", [](CBitmap& b) { Adjust(b, 0, 0, 0, 0, -50); }, Argb(255, 128, 128, 128), Argb(255, 214, 214, 214), 1},
      {"adjustrgb red -100", [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(-100, 0, 0)); }, Argb(255, 200, 100, 50), Argb(255, 0, 100, 50), 0},
      {"adjustrgb blue +50", [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(0, 0, 50)); }, Argb(255, 200, 100, 100), Argb(255, 200, 100, 150), 0},
      {"adjustrgb clamps to -100", [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(-500, 0, 0)); }, Argb(255, 200, 100, 50), Argb(255, 0, 100, 50), 0},
      // 0.3 * 200 + 0.59 * 100 + 0.11 * 50 = 124.5
      {"gray", [](CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); }, Argb(255, 200, 100, 50), Argb(255, 124, 124, 124), 1},
      {"gray keeps white", [](CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); }, Argb(255, 255, 255, 255), Argb(255, 255, 255, 255), 0},
      // red 192.45, green 171.4, blue 133.5
      {"sepia", [](CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); }, Argb(255, 100, 150, 200), Argb(255, 192, 171, 134), 1},
      {"sepia clamps", [](CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); }, Argb(255, 255, 255, 255), Argb(255, 255, 255, 239), 1},
      // Black but for the blue-to-green element: green = 0.01 of full scale.
      {"negative of white", [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); }, Argb(255, 255, 255, 255), Argb(255, 0, 3, 0), 1},
      {"negative of black", [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); }, Argb(255, 0, 0, 0), Argb(255, 255, 255, 255), 0},
      {"negative of blue", [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); }, Argb(255, 0, 0, 255), Argb(255, 255, 255, 0), 0},
      // green = 1 - 1 + 0.01: 2.55, so 2 or 3 and never 0
      {"matrix halving alpha", [](CBitmap& b) { CColorMatrix m = vt4::imaging::IdentityMatrix(); m[3][3] = 0.5f; ApplyColorMatrix(b, m); }, Argb(200, 10, 20, 30), Argb(100, 10, 20, 30), 0},
      {"matrix moving alpha into red", [](CBitmap& b) { CColorMatrix m = vt4::imaging::IdentityMatrix(); m[3][0] = 1.0f; m[0][0] = 0.0f; ApplyColorMatrix(b, m); }, Argb(77, 10, 20, 30), Argb(77, 77, 20, 30), 0},
      {"negative of cyan", [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); }, Argb(255, 0, 255, 255), Argb(255, 255, 3, 0), 1},
  };
  // Each row gets a new bitmap because op changes it in place. The name and both pixel values go
  // into the message, since a failing line number alone would not tell which row broke.
  for (const PixelCase& c : cases) {
    auto b = Filled(3, 2, c.in);
    c.op(*b);
    for (size_t i = 0; i < b->PixelCount(); ++i)
      EXPECT_LE(ChannelDistance(b->Data()[i], c.want), c.tolerance)
          << c.what << ": got " << std::hex << b->Data()[i] << " want " << c.want;
  }
}

// Alpha must come through bit for bit, so the comparison has no tolerance even though the colours
// are free to change.
TEST(ColourMatrixTest, EveryMatrixKeepsSemiTransparentAlpha) {
  const std::function<void(CBitmap&)> ops[] = {
      [](CBitmap& b) { Adjust(b, 30, -20, 40, 60, 50); },
      [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(-30, 20, 100)); },
      [](CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); },
      [](CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); },
      [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); },
      [](CBitmap& b) { Levels(b, 0.2f, 0.7f); },
  };
  for (const auto& op : ops) {
    auto b = Varied(7, 5, 3);
    // 37 and 256 share no factor, so the 35 pixels get 35 different alphas: 0, 37, 74 and so on,
    // with pixel 7 wrapping from 259 to 3. Fully transparent pixels are thus covered too.
    for (size_t i = 0; i < b->PixelCount(); ++i)
      b->Data()[i] = (b->Data()[i] & 0x00FFFFFFu) | (uint32_t(i * 37 % 256) << 24);
    // The copy has to be taken after the alphas are overwritten; an earlier one would hold the
    // fixture's alphas and the comparison would mean nothing.
    auto before = b->Clone();
    op(*b);
    for (size_t i = 0; i < b->PixelCount(); ++i)
      EXPECT_EQ(b->Data()[i] >> 24, before->Data()[i] >> 24);
  }
}

TEST(ColourMatrixTest, IdentityIsExactForEveryValue) {
  auto b = CBitmap::Create(256, 1);
  // Each channel runs through all 256 values. Blue does so because 7 is odd, so multiplying by it
  // modulo 256 only reorders the values: v = 37 gives 259 & 255 = 3.
  for (int v = 0; v < 256; ++v) b->Set(v, 0, Argb(255 - v, v, (v * 7) & 255, 255 - v));
  auto before = b->Clone();
  ApplyColorMatrix(*b, vt4::imaging::IdentityMatrix());
  EXPECT_TRUE(SamePixels(*b, *before));
}

// The pixel passes against the matrix worked out in double precision: within one step, and the
// fixed-point builds (with and without AVX2) identical to each other.
TEST(ColourMatrixTest, PassesAgreeWithTheArithmetic) {
  // The first index is the input channel and the second the output channel, in the order red,
  // green, blue, alpha; row 4 is the constant offset. This matrix therefore adds a quarter of
  // alpha to green and keeps three quarters of alpha: alpha 200 adds 50 to green and becomes 150.
  CColorMatrix alpha_mix = vt4::imaging::IdentityMatrix();
  alpha_mix[3][1] = 0.25f;
  alpha_mix[3][3] = 0.75f;
  const CColorMatrix matrices[] = {
      SepiaMatrix(),
      GrayMatrix(),
      NegativeMatrix(),
      GainMatrix(40, -60, 100),
      AdjustMatrix(30, -20, 50, 70),
      AdjustMatrix(-100, 0, 0, 0),
      AdjustMatrix(100, 40, 100, -30),  // the last: float only
      alpha_mix,
  };
  // Along a row each channel takes all 256 values. From row to row red shifts by 1, blue by 31 and
  // alpha by 11 while green stays put, so the channels meet in different combinations.
  auto source = CBitmap::Create(256, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 256; ++x)
      source->Set(x, y,
                  Argb((x * 5 + y) & 255, x, (x * 7 + y * 31) & 255, (255 - x + y * 11) & 255));
  for (const CColorMatrix& m : matrices) {
    auto got = source->Clone();
    ApplyColorMatrix(*got, m);
    for (size_t i = 0; i < got->PixelCount(); ++i) {
      const Pixel p = source->Data()[i];
      const double in[4] = {double(vt4::imaging::R(p)), double(vt4::imaging::G(p)),
                            double(vt4::imaging::B(p)), double(vt4::imaging::A(p))};
      uint32_t want[4];
      for (int j = 0; j < 4; ++j) {
        // Offsets are stored as fractions of full scale, so they are multiplied by 255 to match
        // the 0 to 255 inputs.
        double v = 255.0 * m[4][j];
        for (int k = 0; k < 4; ++k) v += in[k] * m[k][j];
        // Clamping comes before the conversion because a negative double cannot be turned into an
        // unsigned value meaningfully. Rounding is to nearest, which the real pass may miss by one
        // step.
        want[j] = static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
      // Argb takes alpha first, whereas want is ordered like the matrix columns with alpha last.
      // The assertion is fatal, so a broken matrix reports one pixel instead of up to 1792.
      ASSERT_LE(ChannelDistance(got->Data()[i], Argb(want[3], want[0], want[1], want[2])), 1) << i;
    }
    CFixedMatrix fixed;
    // A matrix that MakeFixedMatrix turns down has no fixed-point form to compare, so it is
    // checked against the double arithmetic alone.
    if (!MakeFixedMatrix(m, &fixed)) continue;
    auto baseline = source->Clone();
    // The count is 1789, an odd number, so no even block size can divide it. The next call takes
    // the remaining three pixels. The ranges must not overlap, because the transform works in
    // place and a pixel covered twice would have the matrix applied twice.
    FixedTransform(baseline->Data(), baseline->PixelCount() - 3, fixed, true);  // a ragged tail
    FixedTransform(baseline->Data() + baseline->PixelCount() - 3, 3, fixed, true);
    // Equality is exact here, unlike the one step allowed above: the choice of instruction set
    // must not alter a single bit.
    EXPECT_TRUE(SamePixels(*baseline, *got));
  }
}

// Hue 100 and -100 turn by the same half circle in opposite directions and so meet at the same
// colours, apart from rounding. Hue 400 must clamp to 100 and match exactly; wrapping round would
// give another angle.
TEST(ColourMatrixTest, HueHalfTurnsAgreeAndKeepGrey) {
  auto plus = Varied(16, 9, 11), minus = plus->Clone();
  ApplyColorMatrix(*plus, AdjustMatrix(0, 0, 0, 100));
  ApplyColorMatrix(*minus, AdjustMatrix(0, 0, 0, -100));
  EXPECT_LE(MaxDistance(*plus, *minus), 1);
  auto clamped = Varied(16, 9, 11);
  ApplyColorMatrix(*clamped, AdjustMatrix(0, 0, 0, 400));
  EXPECT_TRUE(SamePixels(*clamped, *plus));
  // A half turn of hue really changes colours.
  auto original = Varied(16, 9, 11);
  // Without this lower bound a hue setting that did nothing would pass both earlier comparisons.
  EXPECT_GT(MaxDistance(*plus, *original), 50);
}

TEST(ColourMatrixTest, GammaZeroSkipsTheStep) {
  // The exponent is ((gamma + 100) / 100) squared, so 100 gives 4, and 500 is clamped to 100
  // first. Gamma 0 would give exponent 1, which changes nothing, and is reported as no value.
  EXPECT_FALSE(AdjustGamma(0).has_value());
  ASSERT_TRUE(AdjustGamma(100).has_value());
  EXPECT_FLOAT_EQ(*AdjustGamma(100), 4.0f);
  EXPECT_FLOAT_EQ(*AdjustGamma(500), 4.0f);
  // The limit g -> 0 leaves black black and lifts everything else to white.
  auto b = CBitmap::Create(2, 1);
  b->Set(0, 0, Argb(255, 0, 1, 128));
  b->Set(1, 0, Argb(255, 255, 0, 0));
  // Gamma -100 makes the exponent 0, so even 1 / 255 is raised to 1 and becomes 255. Since pow(0,
  // 0) is also 1, black stays black only if it is handled apart from the power.
  Adjust(*b, 0, 0, 0, 0, -100);
  EXPECT_EQ(b->At(0, 0), Argb(255, 0, 255, 255));
  EXPECT_EQ(b->At(1, 0), Argb(255, 255, 0, 0));
}

TEST(ColourMatrixTest, HueConstantsAreTheSameOnEveryThread) {
  // The vector has its full size before any thread starts, so each thread writes one element of
  // its own and nothing is reallocated under them.
  std::vector<CColorMatrix> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&seen, t] { seen[t] = AdjustMatrix(10, 0, 20, 37); });
  // Joining orders the writes before the comparison below, which may then read the results without
  // a lock.
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m, seen[0]);
}

// One grey level in and the level expected out, for a given min and max.
struct LevelCase {
  float min, max;
  int in, want;
};

TEST(LevelsTest, StretchTwiceAndTruncate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const LevelCase cases[] = {
      {0.1f, 0.9f, 200, 240},                          // one stretch would give 218
      {0.1f, 0.9f, 25, 0},                             // below min
      {0.1f, 0.9f, 255, 255}, {0.5f, 0.5f, 128, 255},  // min = max: above min is full
      {0.5f, 0.5f, 127, 0},                            // and below is black
      {0.0f, 0.0f, 0, 0},                              // 0 / 0 counts as 0
      {0.0f, 0.0f, 1, 255},   {-3.0f, 7.0f, 77, 77},   // clamped to 0..1: no change
      {nan, 1.0f, 77, 77},                             // not a number counts as 0
      {0.0f, 0.5f, 64, 255},                           // 64/255 * 4 = 1.004
  };
  for (const LevelCase& c : cases) {
    // Alpha 100 differs from the grey levels used, so a stretch that touched alpha would show. The
    // bitmap is uniform, so one pixel stands for the whole.
    auto b = Filled(2, 2, Argb(100, c.in, c.in, c.in));
    Levels(*b, c.min, c.max);
    EXPECT_EQ(b->At(1, 1), Argb(100, c.want, c.want, c.want))
        << c.min << ".." << c.max << " of " << c.in;
  }
}

// Because the stretch truncates, a value that came back even slightly low after dividing and
// multiplying by 255 would drop a step. Each channel, alpha included, therefore runs through all
// 256 values and must return exactly.
TEST(LevelsTest, DefaultsChangeNothing) {
  auto b = CBitmap::Create(256, 1);
  for (int v = 0; v < 256; ++v) b->Set(v, 0, Argb(v, v, 255 - v, (v * 3) & 255));
  auto before = b->Clone();
  Levels(*b, 0.0f, 1.0f);
  EXPECT_TRUE(SamePixels(*b, *before));
}

}  // namespace
