// The raster layer: exact source-over, fills and copies, quarter turns and mirrors, and the
// resampler's promises (constant stays constant, no dark fringes, prefiltered reduction,
// exact sizes, coverage at fractional edges), and affine drawing.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "imaging/raster/raster.h"

namespace {

using namespace vt4::imaging;
using vt4::test::Pattern;

// Returns one 8-bit channel as a signed int, so that the difference of two channels can go below
// zero. Shifts 24, 16, 8 and 0 give alpha, red, green and blue; for 0x80FF2000 a shift of 8 gives
// 0x20.
int Channel(Pixel p, int shift) { return (p >> shift) & 255; }

// Reference source-over in floating point.
Pixel OverReference(Pixel d, Pixel s) {
  // Colours are stored unmultiplied, so each side is weighted by the alpha it contributes and the
  // sum is divided by the resulting alpha. Half-transparent white 0x80FFFFFF over opaque black has
  // sa = 128/255 and ra = 1, which gives 0xFF808080.
  const double sa = A(s) / 255.0, da = A(d) / 255.0;
  const double ra = sa + da * (1 - sa);
  // Two fully transparent pixels would divide by zero below. Returning 0 suits the table in the
  // test, whose only destination with alpha 0 is 0 itself.
  if (ra <= 0) return 0;
  auto c = [&](int shift) {
    const double v = (Channel(s, shift) * sa + Channel(d, shift) * da * (1 - sa)) / ra;
    return static_cast<uint32_t>(std::lround(v));
  };
  return Argb(static_cast<uint32_t>(std::lround(ra * 255)), c(16), c(8), c(0));
}

TEST(Compositing, SourceOverMatchesTheExactRule) {
  // The two tables hold alpha values at and beside both ends (0, 1, 0xFE, 0xFF) as well as the
  // middle, because rounding and shortcuts for clear or opaque pixels differ there. All 49 pairs
  // are compared.
  const Pixel dsts[] = {0x00000000u, 0xFF000000u, 0xFFFFFFFFu, 0x80FF0000u,
                        0x0100FF00u, 0xFE123456u, 0x40808080u};
  const Pixel srcs[] = {0x00FFFFFFu, 0xFF0000FFu, 0x80FFFFFFu, 0x01FF0000u,
                        0xFE00FF00u, 0x7F102030u, 0xC0FFFF00u};
  for (Pixel d : dsts)
    for (Pixel s : srcs) {
      const Pixel got = BlendOver(d, s), want = OverReference(d, s);
      // Alpha has to match the reference exactly; a colour channel may be one step off through
      // rounding.
      for (int shift : {0, 8, 16, 24})
        EXPECT_LE(std::abs(Channel(got, shift) - Channel(want, shift)), shift == 24 ? 0 : 1)
            << std::hex << d << " under " << s << ": " << got << " vs " << want;
    }
  // The corner cases are exact.
  EXPECT_EQ(BlendOver(0x12345678u, 0xFFABCDEFu), 0xFFABCDEFu);
  // A source with alpha 0 returns the destination bit for bit, although the source carries colour
  // bits. Over an all-zero destination the source comes back with its own partial alpha.
  EXPECT_EQ(BlendOver(0x12345678u, 0x00ABCDEFu), 0x12345678u);
  EXPECT_EQ(BlendOver(0x00000000u, 0x80ABCDEFu), 0x80ABCDEFu);
}

// Row drawing (vector groups of four and the scalar rest) equals the per-pixel rule, over
// opaque and translucent destinations, with and without an alpha factor.
TEST(Compositing, DrawAtEqualsThePerPixelRule) {
  // The fixed seed makes each run produce the same pixels, so a failure can be repeated. The
  // multiplication wraps modulo 2^32, which is well defined for uint32_t.
  uint32_t seed = 99;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (bool opaque_dst : {true, false}) {
    for (int factor : {255, 254, 100, 1}) {
      // A width of 37 is nine groups of four plus one pixel, so a row goes through both the
      // grouped and the scalar path.
      auto src = Pattern(37, 5, [&](int x, int) {
        const uint32_t r = rnd();
        // The test for 5 comes first, so columns 0 and 35, divisible by both numbers, are opaque,
        // while 7, 14, 21 and 28 are clear.
        const uint32_t a = x % 5 == 0 ? 255 : (x % 7 == 0 ? 0 : r >> 24);  // runs of each kind
        return (a << 24) | (r & 0xFFFFFF);
      });
      auto dst = Pattern(37, 5, [&](int, int) {
        const uint32_t r = rnd();
        return opaque_dst ? (r | 0xFF000000u) : r;
      });
      // The expected picture is cloned before DrawAt runs, since DrawAt changes |dst| in place.
      auto want = dst->Clone();
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 37; ++x) {
          Pixel s = src->At(x, y);
          // The factor scales the source alpha, rounded to nearest, before blending: alpha 200
          // with factor 100 becomes 78. With factor 1, alpha 128 still rounds up to 1 while 127
          // vanishes.
          s = (s & 0xFFFFFFu) | (static_cast<uint32_t>(std::lround(A(s) * factor / 255.0)) << 24);
          want->Set(x, y, BlendOver(want->At(x, y), s));
        }
      DrawAt(*dst, *src, 0, 0, factor);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 37; ++x)
          ASSERT_EQ(dst->At(x, y), want->At(x, y))
              << "factor " << factor << " at " << x << "," << y;
    }
  }
}

TEST(Compositing, FillsAndCopies) {
  auto b = CBitmap::Create(4, 3);
  // The rectangle is x, y, width, height: starting at -2 with a width of 4 it ends before column
  // 2, so only the top-left 2 x 2 pixels are painted. The part outside the bitmap is cut off
  // without an error.
  FillRect(*b, {-2, -2, 4, 4}, 0xFF112233u);
  EXPECT_EQ(b->At(1, 1), 0xFF112233u);
  EXPECT_EQ(b->At(2, 1), 0u);
  EXPECT_EQ(b->At(0, 2), 0u);
  FillRect(*b, {0, 0, 4, 3}, 0x80FFFFFFu, Composite::SourceOver);
  EXPECT_EQ(b->At(1, 1), BlendOver(0xFF112233u, 0x80FFFFFFu));
  EXPECT_EQ(b->At(3, 2), 0x80FFFFFFu);
  // The clip is the single pixel (3, 0), so a fill over the whole bitmap may change nothing else;
  // its neighbour (2, 0) keeps the earlier colour.
  const RectI clip{3, 0, 1, 1};
  FillRect(*b, {0, 0, 4, 3}, 0x11111111u, Composite::SourceCopy, &clip);
  EXPECT_EQ(b->At(3, 0), 0x11111111u);
  EXPECT_EQ(b->At(2, 0), 0x80FFFFFFu);

  std::unique_ptr<CBitmap> part;
  ASSERT_EQ(CopyArea(*b, {1, 1, 2, 2}, &part), ImageStatus::Ok);
  EXPECT_EQ(part->Width(), 2);
  EXPECT_EQ(part->At(0, 0), b->At(1, 1));
  EXPECT_EQ(part->At(1, 1), b->At(2, 2));
  // Unlike FillRect, CopyArea does not cut a rectangle to fit. The four cases are an empty width,
  // a negative start, columns 3 to 4 of a bitmap 4 wide, and rows 2 to 3 of one 3 high.
  for (RectI r : {RectI{0, 0, 0, 1}, RectI{-1, 0, 2, 2}, RectI{3, 0, 2, 1}, RectI{0, 2, 1, 2}})
    EXPECT_EQ(CopyArea(*b, r, &part), ImageStatus::InvalidParameter);
}

TEST(Orientation, QuarterTurnsAndMirrors) {
  auto make = [] {
    return Pattern(3, 2, [](int x, int y) { return static_cast<Pixel>(y * 10 + x); });
  };
  // Source:  0  1  2
  //         10 11 12
  struct Case {
    int degrees;
    int w, h;
    // Expected pixels in row order. A clockwise quarter turn reads the source's left column from
    // the bottom up as its first row, hence 10, 0.
    std::vector<Pixel> rows;
  } cases[] = {{90, 2, 3, {10, 0, 11, 1, 12, 2}},
               {270, 2, 3, {2, 12, 1, 11, 0, 10}},
               {180, 3, 2, {12, 11, 10, 2, 1, 0}}};
  for (const Case& c : cases) {
    auto b = make();
    ASSERT_EQ(RotateClockwise(&b, c.degrees), ImageStatus::Ok);
    ASSERT_EQ(b->Width(), c.w);
    ASSERT_EQ(b->Height(), c.h);
    for (int i = 0; i < c.w * c.h; ++i)
      EXPECT_EQ(b->Data()[i], c.rows[i]) << c.degrees << " at " << i;
  }
  auto b = make();
  // A refused angle must leave the bitmap as it was, because the mirror checks below go on with
  // the same |b| and expect the 3 x 2 source.
  EXPECT_EQ(RotateClockwise(&b, 45), ImageStatus::InvalidParameter);
  MirrorHorizontal(*b);
  EXPECT_EQ(b->At(0, 0), 2u);
  EXPECT_EQ(b->At(2, 1), 10u);
  MirrorVertical(*b);
  auto r = make();
  ASSERT_EQ(RotateClockwise(&r, 180), ImageStatus::Ok);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->Data()[i], r->Data()[i]);  // both mirrors = 180
  // A large odd size exercises the blocked transpose.
  auto big = Pattern(67, 45, [](int x, int y) { return static_cast<Pixel>(y * 1000 + x); });
  // The two turns add up to a full circle, so the picture passes through 45 x 67 and must come
  // back unchanged. Each value y * 1000 + x is unique because x stays below 1000.
  ASSERT_EQ(RotateClockwise(&big, 90), ImageStatus::Ok);
  ASSERT_EQ(RotateClockwise(&big, 270), ImageStatus::Ok);
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 67; ++x) ASSERT_EQ(big->At(x, y), static_cast<Pixel>(y * 1000 + x));
}

struct SizePair {
  int sw, sh, dw, dh;
};
// The pairs reduce, keep and enlarge, and also mix these: 100 x 3 to 13 x 9 shrinks across while
// it grows downwards, and 5 x 64 to 5 x 3 leaves the width alone. Single-pixel sources and results
// test the borders, where a filter has no neighbours.
const SizePair kSizes[] = {{40, 30, 7, 5}, {40, 30, 40, 30}, {9, 7, 50, 31}, {100, 3, 13, 9},
                           {5, 64, 5, 3},  {1, 1, 6, 4},     {6, 4, 1, 1}};

TEST(Resampling, ConstantStaysConstantInEveryMode) {
  // The faint 0x01010101 is the hardest colour: multiplied by its alpha and rounded to 8 bits, a
  // channel of 1 would become 0 and could not be recovered.
  for (Pixel colour : {0xFF4080C0u, 0x80FF2000u, 0xFFFFFFFFu, 0x01010101u}) {
    for (const SizePair& s : kSizes) {
      auto src = Pattern(s.sw, s.sh, [&](int, int) { return colour; });
      for (int mode = 0; mode <= 7; ++mode) {
        std::unique_ptr<CBitmap> out;
        ASSERT_EQ(Resample(*src, s.dw, s.dh, mode, &out), ImageStatus::Ok);
        ASSERT_EQ(out->Width(), s.dw);
        ASSERT_EQ(out->Height(), s.dh);
        // Exact equality holds only if the filter weights add up to one at every output pixel,
        // including those at the border where the filter reaches past the source.
        for (int y = 0; y < s.dh; ++y)
          for (int x = 0; x < s.dw; ++x)
            ASSERT_EQ(out->At(x, y), colour)
                << "mode " << mode << " " << s.sw << "x" << s.sh << "->" << s.dw << "x" << s.dh
                << " at " << x << "," << y;
      }
    }
  }
  std::unique_ptr<CBitmap> out;
  auto src = CBitmap::Create(4, 4);
  EXPECT_EQ(Resample(*src, 0, 4, 7, &out), ImageStatus::InvalidParameter);
  EXPECT_EQ(Resample(*src, 4, -1, 7, &out), ImageStatus::InvalidParameter);
}

// Opaque red beside fully transparent black: no resampled pixel may turn darker than red.
TEST(Resampling, NoDarkFringeAtATransparentEdge) {
  auto src =
      Pattern(32, 32, [](int x, int y) { return (x < 16 && y < 20) ? 0xFFFF0000u : 0x00000000u; });
  // One reduction, one enlargement, and one case that keeps the width and shrinks only the height,
  // so each axis is also tried without the other.
  for (const SizePair& s :
       {SizePair{32, 32, 9, 7}, SizePair{32, 32, 77, 50}, SizePair{32, 32, 32, 15}}) {
    for (int mode = 0; mode <= 7; ++mode) {
      std::unique_ptr<CBitmap> out;
      ASSERT_EQ(Resample(*src, s.dw, s.dh, mode, &out), ImageStatus::Ok);
      bool saw_partial = false;
      for (int y = 0; y < s.dh; ++y)
        for (int x = 0; x < s.dw; ++x) {
          const Pixel p = out->At(x, y);
          if (A(p) == 0) continue;
          saw_partial |= A(p) < 255;
          // Averaging the raw channels of a red and a clear pixel would halve the red. Colour has
          // to be weighted by alpha, so that the edge fades in alpha alone, however faint the
          // pixel.
          ASSERT_EQ(p & 0x00FFFFFFu, 0x00FF0000u)
              << "mode " << mode << " at " << x << "," << y << std::hex << " " << p;
        }
      // Nearest neighbour copies whole pixels, so its alpha stays 0 or 255. For the other modes
      // this check keeps a hard, unblended edge from passing the colour test above.
      if (mode != kModeNearest) {
        EXPECT_TRUE(saw_partial) << "mode " << mode << " should blend the edge";
      }
    }
  }
}

// A one-pixel checkerboard reduced 8 times: the prefiltered modes give flat grey; the plain
// ones (no prefilter) and nearest neighbour do not, which is what tells the modes apart.
TEST(Resampling, CheckerboardReductionByPrefilteredModesIsGrey) {
  auto src =
      Pattern(256, 192, [](int x, int y) { return ((x + y) & 1) ? 0xFFFFFFFFu : 0xFF000000u; });
  // Returns the darkest and lightest green value of the result. The status uses EXPECT because
  // ASSERT returns without a value, which does not compile in a lambda that returns one.
  auto spread = [&](int mode, int dw, int dh) {
    std::unique_ptr<CBitmap> out;
    EXPECT_EQ(Resample(*src, dw, dh, mode, &out), ImageStatus::Ok);
    int lo = 255, hi = 0;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        lo = std::min(lo, Channel(out->At(x, y), 8));
        hi = std::max(hi, Channel(out->At(x, y), 8));
        EXPECT_EQ(Channel(out->At(x, y), 0), Channel(out->At(x, y), 8));  // stays grey
      }
    return std::pair{lo, hi};
  };
  for (int mode : {2, 6, 7}) {
    // The first size reduces by exactly 8; the second, 256 / 37 or about 6.9, makes the sampling
    // position drift against the board. Both must stay near the mean of black and white, 127.5.
    for (const auto& [dw, dh] : {std::pair{32, 24}, std::pair{37, 29}}) {
      const auto [lo, hi] = spread(mode, dw, dh);
      EXPECT_GE(lo, 120) << "mode " << mode << " " << dw;
      EXPECT_LE(hi, 135) << "mode " << mode << " " << dw;
    }
  }
  for (int mode : {3, 4, 5}) {
    // The uneven size matters here. At exactly 8 times, the centre of output pixel 0 maps to 0.5 *
    // 8 - 0.5 = 3.5, midway between pixels on each axis, so even plain bilinear sampling would
    // average two black and two white pixels to grey.
    const auto [lo, hi] = spread(mode, 37, 29);
    EXPECT_GT(hi - lo, 60) << "mode " << mode << " is not prefiltered";
  }
}

// Enlarging a two-pixel step: nearest keeps a hard step, bilinear ramps, bicubic overshoots
// nothing at the far ends and keeps the ends exact.
TEST(Resampling, ModesDifferInKindOnEnlargement) {
  auto src = Pattern(2, 1, [](int x, int) { return x ? 0xFFFFFFFFu : 0xFF000000u; });
  auto row = [&](int mode) {
    std::unique_ptr<CBitmap> out;
    EXPECT_EQ(Resample(*src, 8, 1, mode, &out), ImageStatus::Ok);
    std::vector<int> v;
    for (int x = 0; x < 8; ++x) v.push_back(Channel(out->At(x, 0), 0));
    return v;
  };
  EXPECT_EQ(row(kModeNearest), (std::vector<int>{0, 0, 0, 0, 255, 255, 255, 255}));
  // With pixel centres mapped by (x + 0.5) / 4 - 0.5, column 0 falls at -0.375 and column 7 at
  // 1.375. Both lie beyond the outer source centres, so the ends must hold the pure end colours
  // and only the middle ramps.
  const std::vector<int> lin = row(kModeBilinear);
  EXPECT_EQ(lin.front(), 0);
  EXPECT_EQ(lin.back(), 255);
  for (int x = 1; x < 8; ++x) EXPECT_GE(lin[x], lin[x - 1]);
  EXPECT_EQ(row(kModeDefault), lin);
  EXPECT_EQ(row(kModeLowQuality), lin);
  EXPECT_EQ(row(kModeHighQualityBilinear), lin);  // equal to bilinear when enlarging
  const std::vector<int> cub = row(kModeBicubic);
  EXPECT_NE(cub, lin);
  EXPECT_EQ(row(kModeHighQualityBicubic), cub);
}

TEST(Resampling, FractionalRectanglesClipsAndAlphaFactor) {
  auto src = Pattern(4, 4, [](int, int) { return 0xFF00FF00u; });
  auto dst = CBitmap::Create(10, 10);
  DrawOptions o;
  o.mode = 7;
  // The rectangle spans x from 2.5 to 7.5 and y from 1 to 4.25. Coverage becomes alpha: half of
  // 255 rounds to 128 and a quarter to 64, while the colour is unchanged.
  ASSERT_EQ(DrawStretched(*dst, *src, RectF{2.5f, 1.0f, 5.0f, 3.25f}, o), ImageStatus::Ok);
  EXPECT_EQ(dst->At(1, 2), 0u);           // left of the rectangle
  EXPECT_EQ(A(dst->At(2, 2)), 128);       // half covered
  EXPECT_EQ(dst->At(3, 2), 0xFF00FF00u);  // inside
  EXPECT_EQ(A(dst->At(7, 2)), 128);       // 7.5 ends half-way
  EXPECT_EQ(A(dst->At(4, 4)), 64);        // 4.25: a quarter of row 4
  EXPECT_EQ(A(dst->At(3, 4)), 64);
  EXPECT_EQ(dst->At(4, 5), 0u);
  // Clip and alpha factor.
  auto d2 = CBitmap::Create(6, 6);
  const RectI clip{0, 0, 3, 6};
  // The options hold only a pointer to the clip, so |clip| has to outlive the draw. Alpha 128 on
  // an opaque source over a clear bitmap leaves exactly 0x80 with the colour intact.
  o.clip = &clip;
  o.alpha = 128;
  ASSERT_EQ(DrawStretched(*d2, *src, RectF{0, 0, 6, 6}, o), ImageStatus::Ok);
  EXPECT_EQ(d2->At(2, 5), 0x8000FF00u);
  EXPECT_EQ(d2->At(3, 0), 0u);
  // A source rectangle: only those pixels are sampled.
  auto two = Pattern(4, 1, [](int x, int) { return x < 2 ? 0xFFFF0000u : 0xFF0000FFu; });
  auto d3 = CBitmap::Create(5, 5);
  // Fresh options are needed, as |o| still carries the clip and the alpha factor.
  DrawOptions p;
  p.mode = 7;
  // The source rectangle takes the two blue columns. The filter must stop at its left edge;
  // reading column 1 as a neighbour would mix in red and break the exact comparison.
  ASSERT_EQ(DrawStretched(*d3, *two, RectF{2, 0, 2, 1}, RectF{0, 0, 5, 5}, p), ImageStatus::Ok);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(d3->At(x, y), 0xFF0000FFu);
  // Degenerate rectangles draw nothing.
  for (RectF r : {RectF{0, 0, 0, 5}, RectF{0, 0, 5, -1}, RectF{20, 20, 5, 5}, RectF{0, 0, NAN, 5}})
    EXPECT_EQ(DrawStretched(*d3, *src, r, p), ImageStatus::Ok);
  // The source of the degenerate draws is green, so any pixel they had painted here would show
  // against the blue. No width, a negative height, a place outside the bitmap and NaN all count as
  // success.
  EXPECT_EQ(d3->At(0, 0), 0xFF0000FFu);
}

// Drawing source-over equals compositing the resampled source; copy mode equals it exactly.
TEST(Resampling, SourceOverOntoABackground) {
  auto src = Pattern(8, 8, [](int x, int) { return x < 4 ? 0x80FF0000u : 0x00000000u; });
  std::unique_ptr<CBitmap> resampled;
  ASSERT_EQ(Resample(*src, 4, 4, 7, &resampled), ImageStatus::Ok);
  auto dst = Pattern(4, 4, [](int, int) { return 0xFF0000FFu; });
  DrawOptions o;
  o.mode = 7;
  ASSERT_EQ(DrawStretched(*dst, *src, RectF{0, 0, 4, 4}, o), ImageStatus::Ok);
  // The comparison is exact, so DrawStretched must round its samples as Resample does before it
  // blends them.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(dst->At(x, y), BlendOver(0xFF0000FFu, resampled->At(x, y)));
  EXPECT_EQ(dst->At(3, 3), 0xFF0000FFu);
  o.composite = Composite::SourceCopy;
  // This draw starts from the already blended picture, which copying has to ignore. Clear source
  // pixels therefore erase the background, and (3, 3) goes from blue to 0.
  ASSERT_EQ(DrawStretched(*dst, *src, RectF{0, 0, 4, 4}, o), ImageStatus::Ok);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst->At(x, y), resampled->At(x, y));
  EXPECT_EQ(dst->At(3, 3), 0u);
}

TEST(Affine, AxisAlignedParallelogramEqualsAPlainDraw) {
  auto src = Pattern(5, 4, [](int x, int y) { return Argb(255, x * 50, y * 60, 7); });
  for (int mode : {0, 4, 5, 7}) {
    auto dst = CBitmap::Create(9, 9);
    DrawOptions o;
    o.mode = mode;
    // The three points receive the source's top-left, top-right and bottom-left corners. They span
    // 5 x 4 pixels, the size of the source, on whole coordinates, so each mode must reproduce the
    // pixels exactly.
    ASSERT_EQ(DrawParallelogram(*dst, *src, {2, 3}, {7, 3}, {2, 7}, o), ImageStatus::Ok);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) {
        const bool inside = x >= 2 && x < 7 && y >= 3 && y < 7;
        ASSERT_EQ(dst->At(x, y), inside ? src->At(x - 2, y - 3) : 0u)
            << "mode " << mode << " " << x << "," << y;
      }
  }
}

TEST(Affine, QuarterTurnByParallelogramEqualsRotation) {
  auto src = Pattern(6, 3, [](int x, int y) { return Argb(255, x * 40, y * 80, 1); });
  auto dst = CBitmap::Create(3, 6);
  DrawOptions o;
  o.mode = kModeNearest;
  // Clockwise: the source's top-left goes to the top-right corner.
  ASSERT_EQ(DrawParallelogram(*dst, *src, {3, 0}, {3, 6}, {0, 0}, o), ImageStatus::Ok);
  auto rot = Pattern(6, 3, [](int x, int y) { return Argb(255, x * 40, y * 80, 1); });
  ASSERT_EQ(RotateClockwise(&rot, 90), ImageStatus::Ok);
  // Destination (x, y) takes source column y and row 2 - x; (0, 0), for instance, comes from the
  // source's bottom-left pixel (0, 2).
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst->At(x, y), rot->At(x, y));
}

TEST(Affine, FreeRotationHasSmoothEdgesAndKeepsColour) {
  auto src = Pattern(40, 40, [](int, int) { return 0xFF3366CCu; });
  auto dst = CBitmap::Create(60, 60);
  const double a = 30 * 3.14159265358979 / 180;
  const float c = static_cast<float>(std::cos(a) * 40), s = static_cast<float>(std::sin(a) * 40);
  DrawOptions o;
  o.mode = 7;
  // With c about 34.64 and s = 20 the corners are (10, 30), (44.64, 10) and (30, 64.64): a square
  // of side 40 turned by 30 degrees.
  ASSERT_EQ(DrawParallelogram(*dst, *src, {10, 10 + s}, {10 + c, 10}, {10 + s, 10 + s + c}, o),
            ImageStatus::Ok);
  int partial = 0, full = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) {
      const Pixel p = dst->At(x, y);
      if (A(p) == 0) continue;
      ASSERT_EQ(p & 0xFFFFFFu, 0x3366CCu) << x << "," << y;  // no fringe colour
      (A(p) == 255 ? full : partial)++;
    }
  EXPECT_GT(partial, 0);
  // An edge pixel counts as half covered on average. Two corners reach 64.64, past the 60-pixel
  // bitmap, and lose about 25 pixels each, which the tolerance of 80 has to absorb.
  EXPECT_NEAR(full + partial * 0.5, 1600, 80);  // the area of the square
  // A shrinking high-quality draw of a checkerboard is grey, as in the separable case.
  auto checker =
      Pattern(64, 64, [](int x, int y) { return ((x + y) & 1) ? 0xFFFFFFFFu : 0xFF000000u; });
  auto small = CBitmap::Create(20, 20);
  ASSERT_EQ(DrawParallelogram(*small, *checker, {2, 2}, {18, 2}, {2, 18}, o), ImageStatus::Ok);
  // The board is drawn on pixels 2 to 17. Staying two pixels inside keeps the edge coverage out of
  // the comparison.
  for (int y = 4; y < 16; ++y)
    for (int x = 4; x < 16; ++x) EXPECT_NEAR(Channel(small->At(x, y), 8), 128, 10) << x << "," << y;
}

TEST(ColourMatrix, ProductAppliesTheFirstThenTheSecond) {
  ColorMatrix bright = IdentityMatrix();
  bright[4][0] = 0.5f;
  ColorMatrix half = IdentityMatrix();
  half[0][0] = 0.5f;
  // Row 4 holds the offsets. Brightening and then halving turns v into 0.5 * v + 0.25; the
  // opposite order would leave an offset of 0.5, so m[4][0] tells the two apart.
  ColorMatrix m = Multiply(bright, half);
  EXPECT_FLOAT_EQ(m[4][0], 0.25f);  // translation, then halving
  EXPECT_FLOAT_EQ(m[0][0], 0.5f);
  EXPECT_FLOAT_EQ(m[3][3], 1.0f);
}

}  // namespace
