// Neighbourhood filters, each checked against plain reference code where the result is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "imaging/colour/blur.h"
#include "imaging/colour/filters.h"
#include "imaging/colour/spatial_filter.h"
#include "imaging/raster/raster.h"
#include "tests/imaging/colour/bitmap_fixture.h"

namespace {

using namespace vt4::imaging;
using namespace vt4::test;
using vt4::imaging::A;
using vt4::imaging::Argb;
using vt4::imaging::B;
using vt4::imaging::G;
using vt4::imaging::ImageStatus;
using vt4::imaging::R;

// Runs |fn| on a thread of its own, whose generator starts fresh at state 1.
template <class Fn>
void OnFreshThread(Fn fn) {
  // The join comes before the return, so fn may capture the caller's locals by reference, and its
  // expectations have run when the caller goes on. A fatal assertion inside fn leaves only fn, not
  // the calling test.
  std::thread t(fn);
  t.join();
}

// ---- generator --------------------------------------------------------------------------

TEST(RandomTest, SequenceFromStateOne) {
  // A default-constructed generator starts at state 1, and these eight values pin the sequence
  // that the jitter and noise tests below rely on.
  CRandom r;
  const int want[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
  for (int w : want) EXPECT_EQ(r.Next(), w);
  // Draw must equal four calls of Next and leave the same state behind, so code may mix the two
  // without shifting the sequence.
  CRandom a, b;
  int four[4];
  a.Draw(four);
  for (int v : four) EXPECT_EQ(v, b.Next());
  EXPECT_EQ(a.State(), b.State());
}

TEST(RandomTest, PerThreadAndContinuing) {
  // Two calls on one thread continue a single sequence, while the second thread begins again at
  // 41. State shared between threads would make that last check see a later value.
  OnFreshThread([] {
    EXPECT_EQ(ThreadRandom().Next(), 41);
    EXPECT_EQ(ThreadRandom().Next(), 18467);  // continues, never reseeded
  });
  OnFreshThread([] { EXPECT_EQ(ThreadRandom().Next(), 41); });
}

// ---- Gaussian blur ----------------------------------------------------------------------

TEST(GaussianBlurTest, UniformImagesStayWithinOneStep) {
  // hr and vr are the horizontal and vertical radii, which are independent of each other.
  struct Case {
    int w, h;
    Pixel colour;
    float hr, vr;
  };
  // The rows include radii far larger than the image, lines of a single pixel and a nearly
  // transparent bright colour. A flat image has nothing to blur, so any drift comes from the
  // filter's gain, its edge handling or its rounding.
  const Case cases[] = {
      {40, 30, 0xFFFFFFFF, 5, 5},    {40, 30, 0xFF000000, 5, 5},  {33, 17, 0x80FF8040, 5, 5},
      {9, 70, 0xFF7F7F7F, 256, 256}, {70, 9, 0xFFFFFFFF, 256, 1}, {70, 9, 0xFFFFFFFF, 44, 44},
      {1, 1, 0xC0102030, 5, 5},      {1, 13, 0xFFFFFFFF, 30, 30}, {3, 2, 0x01FEFDFC, 100, 2},
  };
  for (const Case& c : cases) {
    auto b = Filled(c.w, c.h, c.colour);
    ASSERT_EQ(GaussianBlur(*b, c.hr, c.vr), ImageStatus::Ok);
    for (size_t i = 0; i < b->PixelCount(); ++i)
      ASSERT_LE(ChannelDistance(b->Data()[i], c.colour), 1)
          << c.w << "x" << c.h << " radius " << c.hr << "/" << c.vr << " pixel " << i;
  }
}

TEST(GaussianBlurTest, OpaqueStaysOpaqueAndTransparentEdgeRamps) {
  auto opaque = Varied(37, 23, 5);
  GaussianBlur(*opaque, 5, 5);
  // Alpha goes through the same filter as the colours, so 255 may come out one step lower.
  for (size_t i = 0; i < opaque->PixelCount(); ++i) ASSERT_GE(A(opaque->Data()[i]), 254u);

  // Left half transparent, right half opaque white.
  auto b = CBitmap::Create(60, 4);
  // Only the right half is written: the left relies on a new bitmap being transparent. The edge
  // therefore lies between x = 29 and x = 30.
  for (int y = 0; y < 4; ++y)
    for (int x = 30; x < 60; ++x) b->Set(x, y, 0xFFFFFFFF);
  GaussianBlur(*b, 5, 5);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(A(b->At(0, y)), 0u);
    EXPECT_GE(A(b->At(59, y)), 254u);
    EXPECT_GT(A(b->At(29, y)), 0u);
    EXPECT_LT(A(b->At(30, y)), 255u);
    // Alpha may dip by one step from rounding but must otherwise rise from left to right. The 1 is
    // added on the left because these values are unsigned and a subtraction could wrap.
    for (int x = 1; x < 60; ++x) EXPECT_GE(A(b->At(x, y)) + 1, A(b->At(x - 1, y))) << x;
  }
  int steps = 0;
  // Counts the pixels whose alpha lies clearly between the two ends, from 3 to 252. A hard edge
  // would give none.
  for (int x = 0; x < 60; ++x) steps += A(b->At(x, 0)) > 2 && A(b->At(x, 0)) < 253;
  EXPECT_GE(steps, 4);  // a ramp, not a step
}

TEST(GaussianBlurTest, RadiiAreClamped) {
  struct Case {
    float given, same_as;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN needs a row of its own, because all ordered comparisons with it are false and a plain
  // std::clamp would hand it back unchanged. It must act as the smallest radius.
  const Case cases[] = {{0.5f, 1.0f}, {-7.0f, 1.0f}, {nan, 1.0f}, {1000.0f, 256.0f}};
  for (const Case& c : cases) {
    // One pair of copies varies both radii; the other varies only the horizontal one and keeps the
    // vertical at 3. That shows that each radius is clamped separately.
    auto a = Varied(50, 40, 9), b = a->Clone(), h = a->Clone(), hb = a->Clone();
    GaussianBlur(*a, c.given, c.given);
    GaussianBlur(*b, c.same_as, c.same_as);
    EXPECT_TRUE(SamePixels(*a, *b)) << c.given;
    GaussianBlur(*h, c.given, 3);
    GaussianBlur(*hb, c.same_as, 3);
    EXPECT_TRUE(SamePixels(*h, *hb)) << c.given;
  }
}

// The filter expanded into one fourth-order line recursion, one channel at a time, single
// precision: the form the coefficients are usually given in. It holds at small radii only.
struct RefCoefficients {
  // The index is the distance in pixels from the current one. n_p and n_m weigh the input in the
  // forward and backward runs, d weighs earlier output in both, and bd_p and bd_m replace the
  // feedback terms that would reach past the end of the line.
  float n_p[5], n_m[5], d[5], bd_p[5], bd_m[5];
};

RefCoefficients RefDeriche(float r) {
  RefCoefficients c;
  // Sigma is chosen so that the bell curve falls to 1/255 at distance r + 1. For r = 5 that is
  // sqrt(36 / (2 * 5.541)), about 1.80.
  const float r1 = std::fabs(r) + 1.0f;
  const float sigma = std::sqrt(-(r1 * r1) / (2.0f * std::log(1.0f / 255.0f)));
  // x0 and x1 are negative, so their exponentials stay below 1 and the recursion dies away; x2 and
  // x3 are used as angles. All four shrink as sigma grows, which moves the exponentials towards 1
  // and is why single precision fails at large radii.
  const float x0 = -1.783f / sigma, x1 = -1.723f / sigma, x2 = 0.6318f / sigma, x3 = 1.997f / sigma;
  const float div = std::sqrt(2.0f * 3.14159265358979f) * sigma;
  const float x4 = 1.6803f / div, x5 = 3.735f / div, x6 = -0.6803f / div, x7 = -0.2598f / div;
  c.n_p[0] = x4 + x6;
  c.n_p[1] = std::exp(x1) * (x7 * std::sin(x3) - (x6 + 2.0f * x4) * std::cos(x3)) +
             std::exp(x0) * (x5 * std::sin(x2) - (2.0f * x6 + x4) * std::cos(x2));
  c.n_p[2] = 2.0f * std::exp(x0 + x1) *
                 ((x4 + x6) * std::cos(x3) * std::cos(x2) - x5 * std::cos(x3) * std::sin(x2) -
                  x7 * std::cos(x2) * std::sin(x3)) +
             x6 * std::exp(2.0f * x0) + x4 * std::exp(2.0f * x1);
  c.n_p[3] = std::exp(x1 + 2.0f * x0) * (x7 * std::sin(x3) - x6 * std::cos(x3)) +
             std::exp(x0 + 2.0f * x1) * (x5 * std::sin(x2) - x4 * std::cos(x2));
  // The forward run uses distances 0 to 3 only. The zero keeps its array as long as the others, so
  // one loop can serve them all.
  c.n_p[4] = 0.0f;
  // There is no feedback from a pixel to itself. RefLine counts on this, because its loop starts
  // at distance 0 and reads the output it is just computing.
  c.d[0] = 0.0f;
  c.d[1] = -2.0f * std::exp(x1) * std::cos(x3) - 2.0f * std::exp(x0) * std::cos(x2);
  c.d[2] = 4.0f * std::cos(x3) * std::cos(x2) * std::exp(x0 + x1) + std::exp(2.0f * x1) +
           std::exp(2.0f * x0);
  c.d[3] = -2.0f * std::cos(x2) * std::exp(x0 + 2.0f * x1) -
           2.0f * std::cos(x3) * std::exp(x1 + 2.0f * x0);
  c.d[4] = std::exp(2.0f * x0 + 2.0f * x1);
  // The centre pixel is already counted by the forward run; a nonzero weight here would count it
  // twice when the two runs are added.
  c.n_m[0] = 0.0f;
  for (int i = 1; i <= 4; ++i) c.n_m[i] = c.n_p[i] - c.d[i] * c.n_p[0];
  float snp = 0, snm = 0, sd = 0;
  for (int i = 0; i <= 4; ++i) snp += c.n_p[i], snm += c.n_m[i], sd += c.d[i];
  // These are the gains of each run for a constant line: an input of v settles at v * a going
  // forward and v * b going backward. They must be computed after n_m, which feeds the second sum.
  const float a = snp / (1.0f + sd), b = snm / (1.0f + sd);
  for (int i = 0; i <= 4; ++i) c.bd_p[i] = c.d[i] * a, c.bd_m[i] = c.d[i] * b;
  return c;
}

void RefLine(std::vector<float>& s, const RefCoefficients& c) {
  const int n = static_cast<int>(s.size());
  std::vector<float> vp(n, 0.0f), vm(n, 0.0f);
  // The end values are saved because the line is treated as continuing beyond both ends with the
  // same value.
  const float init_p = s[0], init_m = s[n - 1];
  for (int k = 0; k < n; ++k) {
    // k walks forward while m mirrors it from the far end, so one loop fills both runs. terms is
    // how many steps back still lie inside the line: at k = 1 only distances 0 and 1 do, and 2 to
    // 4 fall to the edge loop.
    const int m = n - 1 - k, terms = std::min(k, 4);
    for (int i = 0; i <= terms; ++i) {
      vp[k] += c.n_p[i] * s[k - i] - c.d[i] * vp[k - i];
      vm[m] += c.n_m[i] * s[m + i] - c.d[i] * vm[m + i];
    }
    // Past the end the input is the end value and the output has long settled at gain times that
    // value, so each missing distance contributes (n - d * gain) * end value. Starting from zero
    // output instead would darken the borders.
    for (int i = terms + 1; i <= 4; ++i) {
      vp[k] += (c.n_p[i] - c.bd_p[i]) * init_p;
      vm[m] += (c.n_m[i] - c.bd_m[i]) * init_m;
    }
  }
  // The two runs are added and then truncated, not rounded. Clamping first keeps the later
  // conversion to a byte in range.
  for (int k = 0; k < n; ++k) s[k] = std::trunc(std::clamp(vp[k] + vm[k], 0.0f, 255.0f));
}

void RefBlur(CBitmap& b, float hr, float vr) {
  const RefCoefficients cv = RefDeriche(vr), ch = RefDeriche(hr);
  // The four bytes, alpha among them, are filtered separately and without weighting the colours by
  // alpha.
  for (int shift = 0; shift < 32; shift += 8) {
    // Columns go first and are stored back as whole bytes before the rows are read. Because of
    // that truncation in between, swapping the two directions could change the result.
    for (int x = 0; x < b.Width(); ++x) {
      std::vector<float> s(b.Height());
      for (int y = 0; y < b.Height(); ++y) s[y] = static_cast<float>((b.At(x, y) >> shift) & 0xFF);
      RefLine(s, cv);
      for (int y = 0; y < b.Height(); ++y)
        b.Set(x, y, (b.At(x, y) & ~(0xFFu << shift)) | (static_cast<uint32_t>(s[y]) << shift));
    }
    for (int y = 0; y < b.Height(); ++y) {
      std::vector<float> s(b.Width());
      for (int x = 0; x < b.Width(); ++x) s[x] = static_cast<float>((b.At(x, y) >> shift) & 0xFF);
      RefLine(s, ch);
      for (int x = 0; x < b.Width(); ++x)
        b.Set(x, y, (b.At(x, y) & ~(0xFFu << shift)) | (static_cast<uint32_t>(s[x]) << shift));
    }
  }
}

TEST(GaussianBlurTest, MatchesTheLineRecursion) {
  struct Case {
    int w, h;
    float hr, vr;
  };
  // Sizes that leave partial blocks of lines, lines shorter than the recursion, both radii.
  const Case cases[] = {{13, 9, 5, 5}, {7, 22, 2, 9}, {1, 6, 5, 3}, {6, 1, 3, 5}, {2, 3, 12, 1}};
  for (const Case& c : cases) {
    // want is cloned before got is blurred, so both filters start from the same pixels.
    auto got = Varied(c.w, c.h, 21, 5), want = got->Clone();
    GaussianBlur(*got, c.hr, c.vr);
    RefBlur(*want, c.hr, c.vr);
    // The same filter evaluated in another order: a step apart at most.
    EXPECT_LE(MaxDistance(*got, *want), 1) << c.w << "x" << c.h;
  }
}

TEST(GaussianBlurTest, InstructionSetsAgree) {
  struct Case {
    int w, h;
    float hr, vr;
  };
  // Partial blocks of lines in both directions; single and double precision.
  const Case cases[] = {{13, 9, 5, 5}, {37, 21, 3, 40}, {8, 8, 256, 2}, {1, 17, 30, 30}};
  for (const Case& c : cases) {
    auto best = Varied(c.w, c.h, 2, 7), baseline = best->Clone();
    // The last argument selects the code path: false permits the best instruction set available,
    // true forces the baseline. The two must agree exactly, whereas the reference recursion above
    // is granted one step.
    EXPECT_EQ(GaussianBlurWith(*best, c.hr, c.vr, false), ImageStatus::Ok);
    EXPECT_EQ(GaussianBlurWith(*baseline, c.hr, c.vr, true), ImageStatus::Ok);
    EXPECT_TRUE(SamePixels(*best, *baseline)) << c.w << "x" << c.h;
  }
}

// ---- convolution ------------------------------------------------------------------------

void RefConvolve(const CSpatialFilter& f, CBitmap& b) {
  // The sums must read unfiltered pixels. Reading from b would feed pixels already written into
  // their right and lower neighbours.
  auto src = b.Clone();
  const int h = f.Size / 2;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      int sum[3] = {0, 0, 0}, k = 0;
      for (int yy = y - h; yy <= y + h; ++yy)
        for (int xx = x - h; xx <= x + h; ++xx, ++k) {
          // A position outside the image adds nothing, yet k still advances in the loop header, so
          // the weights stay aligned with their positions. The divisor is not reduced to match,
          // which is what darkens borders under smoothing.
          if (xx < 0 || yy < 0 || xx >= b.Width() || yy >= b.Height()) continue;
          const Pixel p = src->At(xx, yy);
          sum[0] += f.Weights[k] * static_cast<int>(R(p));
          sum[1] += f.Weights[k] * static_cast<int>(G(p));
          sum[2] += f.Weights[k] * static_cast<int>(B(p));
        }
      // The integer division truncates towards zero before the clamp, so a sum of -3 over 7 is
      // already 0 and larger negative sums are raised to 0. Alpha is copied from the source
      // untouched.
      auto ch = [&](int s) { return static_cast<uint32_t>(std::clamp(s / f.Divisor, 0, 255)); };
      b.Set(x, y, Argb(A(src->At(x, y)), ch(sum[0]), ch(sum[1]), ch(sum[2])));
    }
}

TEST(SpatialFilterTest, MatchesPlainConvolution) {
  CSpatialSmoothing s3(3), s5(5), s7(7);
  CSpatialSharpen p15(15), p19(19);
  // The weights sum to 50 over a divisor of 9, so a flat grey of 46 already reaches 2300 / 9 =
  // 255. This covers saturation with a kernel that is uniform but not made of ones.
  CSpatialFilter doubled(5, 9);  // uniform weights other than 1
  std::fill_n(doubled.Weights.get(), 25, 2);
  CSpatialFilter* filters[] = {&s3, &s5, &s7, &p15, &p19, &doubled};
  for (CSpatialFilter* f : filters)
    for (auto [w, h] :
         {std::pair{11, 8}, std::pair{1, 5}, std::pair{4, 1}, std::pair{2, 2}, std::pair{9, 3}}) {
      // The filter objects are reused for all sizes, so Apply must not depend on the previous
      // image. Several sizes are smaller than the kernel, leaving no pixel with a complete
      // neighbourhood.
      auto got = Varied(w, h, 17, 3), want = got->Clone();
      EXPECT_EQ(Apply(*f, *got), ImageStatus::Ok);
      EXPECT_EQ(f->Status, 0);
      RefConvolve(*f, *want);
      EXPECT_TRUE(SamePixels(*got, *want))
          << "size " << f->Size << " centre " << f->Weights[f->Size * f->Size / 2];
    }
}

TEST(SpatialFilterTest, KernelsAsDefined) {
  CSpatialSmoothing box(5);
  EXPECT_EQ(box.Size, 5);
  EXPECT_EQ(box.Divisor, 25);
  for (int k = 0; k < 25; ++k) EXPECT_EQ(box.Weights[k], 1);
  // The argument is the centre weight itself, not the user's weight. The other eight weights are
  // -1 and the divisor stays 7, so a flat area is scaled by (17 - 8) / 7.
  CSpatialSharpen sharp(17);
  EXPECT_EQ(sharp.Size, 3);
  EXPECT_EQ(sharp.Divisor, 7);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(sharp.Weights[k], k == 4 ? 17 : -1);
}

TEST(SpatialFilterTest, SmoothingDarkensBorders) {
  auto b = Filled(5, 4, 0xFFFFFFFF);
  CSpatialSmoothing box(3);
  Apply(box, *b);
  // At a corner four of the nine kernel cells lie inside the image, along an edge six, and the sum
  // is still divided by nine.
  const uint32_t corner = 255 * 4 / 9, edge = 255 * 6 / 9;  // 113 and 170
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool ex = x == 0 || x == 4, ey = y == 0 || y == 3;
      const uint32_t want = ex && ey ? corner : (ex || ey ? edge : 255);
      EXPECT_EQ(b->At(x, y), Argb(255, want, want, want)) << x << "," << y;
    }
}

TEST(SpatialFilterTest, SharpenFlatArea) {
  struct Case {
    int weight;
    uint32_t grey, want;
  };
  // The flat-area gain is (weight + 14 - 8) / 7. Weight 1 gives 7 / 7 and changes nothing, weight
  // 5 takes 70 to 70 * 11 / 7 = 110, and 200 would reach 314 and clamps to 255.
  const Case cases[] = {{1, 70, 70}, {5, 70, 110}, {3, 70, 90}, {5, 200, 255}};
  for (const Case& c : cases) {
    auto b = Filled(5, 5, Argb(200, c.grey, c.grey, c.grey));
    CSpatialSharpen sharp(c.weight + 14);
    Apply(sharp, *b);
    // Only the centre is checked, because the border pixels lack neighbours and do not follow that
    // gain.
    EXPECT_EQ(b->At(2, 2), Argb(200, c.want, c.want, c.want)) << "weight " << c.weight;
  }
}

TEST(SpatialFilterTest, BadKernelIsRefused) {
  // An even size has no centre pixel and a zero divisor cannot be divided by. Both must be turned
  // down before the bitmap is touched.
  CSpatialFilter even(4, 1), zero(3, 0);
  auto b = Varied(4, 4, 1), before = b->Clone();
  EXPECT_EQ(Apply(even, *b), ImageStatus::InvalidParameter);
  EXPECT_EQ(Apply(zero, *b), ImageStatus::InvalidParameter);
  // The outcome is also kept in the filter object, where a successful Apply leaves 0.
  EXPECT_EQ(zero.Status, 2);
  EXPECT_TRUE(SamePixels(*b, *before));
}

// ---- jitter -----------------------------------------------------------------------------

// What Jitter must produce from a generator in the given state.
std::unique_ptr<CBitmap> RefJitter(const CBitmap& src, int r, CRandom& random) {
  // Starting from a copy gives each pixel its own value as the default, and reading from src keeps
  // a pixel that was moved from being moved again.
  auto out = src.Clone();
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x) {
      // Two numbers are drawn for each pixel, horizontal first, even when the target turns out to
      // lie outside. Drawing fewer in some cases would shift the sequence for all the pixels that
      // follow.
      const int u1 = random.Next(), u2 = random.Next();
      // A draw from 0 to 32767 maps to -r to r and is truncated towards zero. With r = 2 the
      // middle half of the draws gives offset 0, while 2 itself appears only at the very top draw.
      const int dx = static_cast<int>(std::trunc((u1 / 32767.0 - 0.5) * 2 * r));
      const int dy = static_cast<int>(std::trunc((u2 / 32767.0 - 0.5) * 2 * r));
      const int sx = x + dx, sy = y + dy;
      // A source position outside the image is not pulled back to the edge; the pixel stays as it
      // was.
      if (sx >= 0 && sy >= 0 && sx < src.Width() && sy < src.Height())
        out->Set(x, y, src.At(sx, sy));
    }
  return out;
}

TEST(JitterTest, FollowsTheThreadGenerator) {
  struct Case {
    int w, h, radius, clamped;
  };
  // The last number is the radius really used: 1 is raised to 2, and 100 is cut to 32.
  const Case cases[] = {
      {1, 40, 8, 8}, {23, 17, 2, 2}, {50, 70, 32, 32}, {9, 9, 1, 2}, {30, 90, 100, 32}};
  for (const Case& c : cases)
    OnFreshThread([&] {
      auto src = Varied(c.w, c.h, 4), got = src->Clone();
      // The replica matches the thread's generator because both are at state 1 and Jitter is the
      // first to draw on this thread. On the main thread earlier tests would have moved the state
      // on.
      CRandom replica;
      EXPECT_EQ(Jitter(*got, c.radius), ImageStatus::Ok);
      auto want = RefJitter(*src, c.clamped, replica);
      EXPECT_TRUE(SamePixels(*got, *want)) << c.w << "x" << c.h << " radius " << c.radius;
    });
}

TEST(JitterTest, OnePixelWideNeverMovesSideways) {
  auto src = CBitmap::Create(1, 64);
  // Each pixel carries its row number in red, so after the jitter its origin can be read back.
  for (int y = 0; y < 64; ++y) src->Set(0, y, Argb(255, y, 0, 0));
  auto b = src->Clone();
  // In a column one pixel wide any sideways offset lands outside and leaves the pixel alone. At
  // radius 8 about one draw in eight gives no sideways offset, so some vertical moves remain.
  Jitter(*b, 8);
  int moved = 0;
  for (int y = 0; y < 64; ++y) {
    const int from = static_cast<int>(R(b->At(0, y)));
    EXPECT_LE(std::abs(from - y), 8);
    moved += from != y;
  }
  EXPECT_GT(moved, 0);  // vertical moves still happen
}

TEST(JitterTest, DiffersBetweenCalls) {
  // Both copies start out equal, so a difference can come only from the second call continuing the
  // generator where the first one stopped.
  auto a = Varied(20, 20, 8), b = a->Clone();
  Jitter(*a, 8);
  Jitter(*b, 8);
  EXPECT_FALSE(SamePixels(*a, *b));
}

// ---- noise ------------------------------------------------------------------------------

TEST(NoiseTest, FollowsTheThreadGeneratorAndSkipsTransparentPixels) {
  // bound is amount * 256 / 100, cut to a whole number: 20 gives 51 and 1 gives 2. Amounts above
  // 300 stop at 768.
  struct Case {
    int amount, bound;
  };
  const Case cases[] = {{20, 51}, {100, 256}, {300, 768}, {1000, 768}, {1, 2}};
  for (const Case& c : cases)
    OnFreshThread([&] {
      auto src = Varied(19, 11, 6, 4);
      // Each seventh pixel is made one quarter opaque, so that blending over a partly transparent
      // pixel is exercised as well.
      for (size_t i = 0; i < src->PixelCount(); i += 7)
        src->Data()[i] = (src->Data()[i] & 0x00FFFFFFu) | 0x40000000u;
      auto got = src->Clone();
      EXPECT_EQ(AddNoise(*got, c.amount), ImageStatus::Ok);
      CRandom replica;
      const CNoiseSpeckle speckle(c.bound);
      for (size_t i = 0; i < src->PixelCount(); ++i) {
        const Pixel s = src->Data()[i];
        // A fully transparent pixel is kept and draws no numbers. If either side drew for it, the
        // replica and the thread's generator would part from that pixel on.
        const Pixel want = A(s) == 0 ? s : vt4::imaging::BlendOver(s, speckle.Next(replica));
        ASSERT_EQ(got->Data()[i], want) << "amount " << c.amount << " pixel " << i;
      }
    });
}

TEST(NoiseTest, AmountZeroChangesNothing) {
  for (int amount : {0, -5}) {
    auto b = Varied(8, 8, 2), before = b->Clone();
    // The state is compared as well as the pixels: an amount of 0 or less must draw nothing, or
    // later random effects on this thread would change.
    const uint32_t state = ThreadRandom().State();
    AddNoise(*b, amount);
    EXPECT_TRUE(SamePixels(*b, *before));
    EXPECT_EQ(ThreadRandom().State(), state);
  }
}

TEST(NoiseTest, SpeckleOpacity) {
  CRandom random;
  // The bound limits the speckle's alpha: a draw modulo 51 gives 0 to 50, while 768 lets most
  // draws reach 255 and be cut there.
  const CNoiseSpeckle strong(768), weak(51);
  int opaque = 0;
  const int n = 6000;
  for (int i = 0; i < n; ++i) opaque += A(strong.Next(random)) == 255;
  // (768 - 255) / 768 of the results mod 768 reach 255: about two thirds.
  EXPECT_GT(opaque, n * 60 / 100);
  // The expected share is 513 / 768, or 66.8 percent. The limits of 60 and 73 percent leave ample
  // room, and the fixed starting state makes the count the same on each run.
  EXPECT_LT(opaque, n * 73 / 100);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(A(weak.Next(random)), 51u);
  // The modulo itself, against the plain operator.
  CRandom a, b;
  for (int bound : {2, 3, 51, 255, 256, 511, 768})
    for (int i = 0; i < 2000; ++i) {
      const Pixel p = CNoiseSpeckle(bound).Next(a);
      int u[4];
      b.Draw(u);
      // The first number gives alpha, reduced by the bound and only then limited to 255; the other
      // three give red, green and blue modulo 256.
      ASSERT_EQ(p, Argb(std::min(u[0] % bound, 255), u[1] % 256, u[2] % 256, u[3] % 256));
    }
}

// ---- oil paint --------------------------------------------------------------------------

std::unique_ptr<CBitmap> RefOilPaint(const CBitmap& src, int r) {
  auto out = src.Clone();
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x) {
      // Brightness runs from 0 to 100 inclusive, hence 101 bins, each with a count and colour
      // sums.
      int count[101] = {}, sr[101] = {}, sg[101] = {}, sb[101] = {};
      for (int yy = std::max(0, y - r); yy <= std::min(src.Height() - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(src.Width() - 1, x + r); ++xx) {
          const Pixel p = src.At(xx, yy);
          // Fully transparent pixels have no visible colour and must not vote.
          if (A(p) == 0) continue;
          // The weighted grey is scaled to 0 to 100 and truncated: for red 200, green 100 and blue
          // 50 it is 124.5 * 100 / 255 = 48.8, so bin 48.
          const int l = static_cast<int>((0.3 * R(p) + 0.59 * G(p) + 0.11 * B(p)) * 100 / 255);
          ++count[l], sr[l] += R(p), sg[l] += G(p), sb[l] += B(p);
        }
      int best = 0;
      // The strict comparison lets the darkest bin win a tie, and the real filter has to break
      // ties the same way.
      for (int l = 1; l <= 100; ++l)
        if (count[l] > count[best]) best = l;
      // Alpha comes from the centre pixel itself. If the whole window is transparent no bin has a
      // count, so white is used instead of dividing by zero.
      const uint32_t a = A(src.At(x, y));
      out->Set(x, y,
               count[best] == 0 ? Argb(a, 255, 255, 255)
                                : Argb(a, sr[best] / count[best], sg[best] / count[best],
                                       sb[best] / count[best]));
    }
  return out;
}

TEST(OilPaintTest, MatchesTheWindowCount) {
  for (int r : {2, 3, 5, 8})
    for (auto [w, h] : {std::pair{31, 23}, std::pair{1, 9}, std::pair{12, 1}, std::pair{5, 40}}) {
      // Few distinct levels so that ties and shifting winners are common.
      auto got = Varied(w, h, 33 + r, 6);
      // Keeping the top three bits leaves eight values per colour channel; alpha is masked with FF
      // and stays as it was.
      for (size_t i = 0; i < got->PixelCount(); ++i) got->Data()[i] &= 0xFFE0E0E0u;
      // The reference must be made before the next call, which overwrites got.
      auto want = RefOilPaint(*got, r);
      EXPECT_EQ(OilPaint(*got, r), ImageStatus::Ok);
      EXPECT_TRUE(SamePixels(*got, *want)) << w << "x" << h << " radius " << r;
    }
}

TEST(OilPaintTest, FlatAndTransparentWindows) {
  auto flat = Filled(20, 20, 0xFF336699);
  OilPaint(*flat, 8);
  for (size_t i = 0; i < flat->PixelCount(); ++i) ASSERT_EQ(flat->Data()[i], 0xFF336699u);

  // With no visible pixel in any window the colours turn white, while alpha stays 0.
  auto clear = Filled(6, 6, 0x00123456);
  OilPaint(*clear, 3);
  for (size_t i = 0; i < clear->PixelCount(); ++i) ASSERT_EQ(clear->Data()[i], 0x00FFFFFFu);

  // The radius has an upper limit of 8, so 50 must give exactly the same picture.
  auto clamped = Varied(30, 30, 12), at8 = clamped->Clone();
  OilPaint(*clamped, 50);
  OilPaint(*at8, 8);
  EXPECT_TRUE(SamePixels(*clamped, *at8));
}

}  // namespace
