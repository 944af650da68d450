/*
 * Runs geometry commands as text lines and checks the status, size and pixels they leave in the
 * image. Apply parses a line, finds the command in the operation table and runs it on the image in
 * place, so a second command on the same image starts from the first one's result. Size tables
 * cover limits and rejected parameters. The pixel tests mostly use pictures whose pixels encode
 * their own position, so a shifted or mirrored result is caught as well as a wrong size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/param_set.h"
#include "imaging/geometry/geometry.h"
#include "imaging/operation.h"
#include "imaging/raster/raster.h"
#include "platform/text.h"
#include "tests/imaging/geometry/test_images.h"

namespace vt4::test {

using imaging::Autocrop;
using imaging::CBaseImage;
using imaging::Crop;
using imaging::CRunContext;
using imaging::Flip;
using imaging::GeometryOperations;
using imaging::ImageStatus;
using imaging::Rotate;
using imaging::Thumbnail;

namespace {

using namespace test::testing;

// Runs one command line through the geometry table, as the pipeline would.
ImageStatus Apply(CBaseImage& image, const std::string& line, const CRunContext& context = {}) {
  language::CParamSet params = language::ParseCommandText(platform::U16(line));
  // The command name is lowercased before the exact comparison with the table, so the names in the
  // table have to be lowercase to be found.
  std::u16string cmd = params.GetLowerString(u"cmd");
  for (const auto& op : GeometryOperations())
    if (op.name == cmd) return op.run(image, params, context);
  // An unknown command marks the test as failed without stopping it, and the returned error keeps
  // a caller from taking the line for a success.
  ADD_FAILURE() << "no geometry command " << line;
  return ImageStatus::GenericError;
}

struct SizeCase {
  int src_w, src_h;
  const char* line;
  // When the status is an error, w and h repeat the source size, because a rejected command must
  // leave the image as it was.
  ImageStatus status;
  int w, h;
};

class GeometrySize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(GeometrySize, GivesTheSize) {
  const SizeCase& c = GetParam();
  auto image = Uniform(c.src_w, c.src_h, 0xFF336699);
  EXPECT_EQ(Apply(*image, c.line), c.status) << c.line;
  EXPECT_EQ(image->Width(), static_cast<uint32_t>(c.w)) << c.line;
  EXPECT_EQ(image->Height(), static_cast<uint32_t>(c.h)) << c.line;
}

// One given side fixes the other by proportion, and zero or negative sides count as missing. The
// width limit is 2048, so w=3000 gives 2048 x 1024. A scale takes precedence over w and h, and
// noenlarge does not hold it back: 150 percent still gives 1500 x 750. For resize, noenlarge has
// no effect at all. A side that shrinks to nothing is an error: w=1 would need a height of 0.5.
// The huge scale checks that the product, too large for 32 bits, still ends at the limit.
INSTANTIATE_TEST_SUITE_P(
    Thumbnail, GeometrySize,
    ::testing::Values(
        SizeCase{1000, 500, "cmd=thumb&w=200", ImageStatus::Ok, 200, 100},
        SizeCase{1000, 500, "cmd=thumbnail&width=200", ImageStatus::Ok, 200, 100},
        SizeCase{1000, 500, "cmd=thumb&h=100", ImageStatus::Ok, 200, 100},
        SizeCase{1000, 500, "cmd=thumb&w=3000", ImageStatus::Ok, 2048, 1024},
        SizeCase{1000, 500, "cmd=thumb&w=3000&noenlarge=true", ImageStatus::Ok, 1000, 500},
        SizeCase{1000, 500, "cmd=thumb&h=900&noenlarge=true", ImageStatus::Ok, 1000, 500},
        SizeCase{1000, 500, "cmd=thumb&w=200&noenlarge=true", ImageStatus::Ok, 200, 100},
        SizeCase{1000, 500, "cmd=thumb&w=200&h=200", ImageStatus::Ok, 200, 200},
        SizeCase{1000, 500, "cmd=thumb&w=200&h=200&fit=true", ImageStatus::Ok, 200, 200},
        SizeCase{1000, 500, "cmd=thumb&w=200&fit=true", ImageStatus::Ok, 200, 100},
        SizeCase{1000, 500, "cmd=thumb&w=-5&h=50", ImageStatus::Ok, 100, 50},
        SizeCase{1000, 500, "cmd=thumb&s=50", ImageStatus::Ok, 500, 250},
        SizeCase{1000, 500, "cmd=thumb&scale=300", ImageStatus::Ok, 2048, 1024},
        SizeCase{1000, 500, "cmd=thumb&scale=150&noenlarge=true", ImageStatus::Ok, 1500, 750},
        SizeCase{1000, 500, "cmd=thumb&scale=2000000000", ImageStatus::Ok, 2048, 1024},
        SizeCase{1000, 500, "cmd=thumb", ImageStatus::InvalidParameter, 1000, 500},
        SizeCase{1000, 500, "cmd=thumb&w=0&h=-4", ImageStatus::InvalidParameter, 1000, 500},
        SizeCase{1000, 500, "cmd=thumb&w=1", ImageStatus::InvalidParameter, 1000, 500},
        SizeCase{1000, 500, "cmd=resize&w=300&h=40", ImageStatus::Ok, 300, 40},
        SizeCase{1000, 500, "cmd=resize&w=300", ImageStatus::Ok, 300, 150},
        SizeCase{1000, 500, "cmd=resize&scale=50&w=10&h=10", ImageStatus::Ok, 500, 250},
        SizeCase{1000, 500, "cmd=resize&w=5000&noenlarge=true", ImageStatus::Ok, 2048, 1024},
        SizeCase{1000, 500, "cmd=resize", ImageStatus::InvalidParameter, 1000, 500}));

// A negative side is measured back from the far edge: x=50 with w=-50 leaves 400 - 50 - 50 = 300.
// An area may run past the picture and keeps its full size, but a start beyond the edge or an
// empty remainder, such as x=0 with w=-400, is rejected.
INSTANTIATE_TEST_SUITE_P(
    Crop, GeometrySize,
    ::testing::Values(
        SizeCase{400, 300, "cmd=crop&w=100&h=100", ImageStatus::Ok, 100, 100},
        SizeCase{400, 300, "cmd=crop&x=50&y=50&w=-50&h=-50", ImageStatus::Ok, 300, 200},
        SizeCase{400, 300, "cmd=crop&x=10&y=20", ImageStatus::Ok, 390, 280},
        SizeCase{400, 300, "cmd=crop&x=350&y=0&w=100&h=100", ImageStatus::Ok, 100, 100},
        SizeCase{400, 300, "cmd=crop&w=3000&h=100", ImageStatus::Ok, 2048, 100},
        SizeCase{400, 300, "cmd=crop&x=500&y=0&w=10&h=10", ImageStatus::InvalidParameter, 400, 300},
        SizeCase{400, 300, "cmd=crop&x=0&y=0&w=-400", ImageStatus::InvalidParameter, 400, 300}));

// Quarter turns swap the sides, while -90, 360 and 450 leave the image alone and still report
// success. Free angles grow the image to the turned bounding box, rounded to the nearest pixel: at
// 30 degrees 300 x 200 needs 359.8 x 323.2 and gets 360 x 323.
INSTANTIATE_TEST_SUITE_P(
    Rotate, GeometrySize,
    ::testing::Values(SizeCase{300, 200, "cmd=rotate&angle=90", ImageStatus::Ok, 200, 300},
                      SizeCase{300, 200, "cmd=rotate&degree=270", ImageStatus::Ok, 200, 300},
                      SizeCase{300, 200, "cmd=rotate&angle=180", ImageStatus::Ok, 300, 200},
                      SizeCase{300, 200, "cmd=rotate&angle=360", ImageStatus::Ok, 300, 200},
                      SizeCase{300, 200, "cmd=rotate&angle=-90", ImageStatus::Ok, 300, 200},
                      SizeCase{300, 200, "cmd=rotate&angle=450", ImageStatus::Ok, 300, 200},
                      SizeCase{100, 100, "cmd=rotate&angle=45", ImageStatus::Ok, 141, 141},
                      SizeCase{300, 200, "cmd=rotate&angle=30", ImageStatus::Ok, 360, 323}));

TEST(Thumbnail, LimitsComeFromTheContext) {
  // Only the side named in the command is held to its limit. The width 200 becomes 100 and the
  // derived height of 50 stays, although the height limit is 30. The resize then starts from 100 x
  // 50, cuts h to 30 and derives a width of 60.
  CRunContext context;
  context.max_resize_width = 100;
  context.max_resize_height = 30;
  auto image = Uniform(1000, 500, 0xFF000000);
  EXPECT_EQ(Apply(*image, "cmd=thumb&w=200", context), ImageStatus::Ok);
  EXPECT_EQ(image->Width(), 100u);
  EXPECT_EQ(image->Height(), 50u);
  EXPECT_EQ(Apply(*image, "cmd=resize&h=200", context), ImageStatus::Ok);
  EXPECT_EQ(image->Width(), 60u);
  EXPECT_EQ(image->Height(), 30u);
}

TEST(Thumbnail, FitCentresThePictureOverTheFill) {
  // The picture shrinks to 200 x 100 inside the 200 x 200 box, so it starts at row (200 - 100) / 2
  // = 50 and ends at 149. The sampled rows lie on both sides of each border. A six-digit bgcolor
  // counts as opaque.
  auto image = Uniform(1000, 500, 0xFFFF0000);
  ASSERT_EQ(Apply(*image, "cmd=thumb&w=200&h=200&fit=true&bgcolor=0000FF"), ImageStatus::Ok);
  const CBitmap& b = *image->Bitmap();
  for (int y : {0, 49, 150, 199})
    for (int x : {0, 100, 199}) EXPECT_EQ(b.At(x, y), 0xFF0000FFu) << x << "," << y;
  for (int y : {50, 100, 149})
    for (int x : {0, 100, 199}) EXPECT_EQ(b.At(x, y), 0xFFFF0000u) << x << "," << y;
}

TEST(Thumbnail, FitOnATallBoxCentresHorizontally) {
  // The square picture becomes 20 x 20 in a 60 x 20 box, so it covers columns 20 to 39 with a fill
  // strip of 20 on either side.
  auto image = Uniform(100, 100, 0xFFFF0000);
  ASSERT_EQ(Apply(*image, "cmd=thumb&w=60&h=20&fit=true"), ImageStatus::Ok);
  const CBitmap& b = *image->Bitmap();
  EXPECT_EQ(b.At(19, 10), 0xFFFFFFFFu);  // default fill: white
  EXPECT_EQ(b.At(20, 10), 0xFFFF0000u);
  EXPECT_EQ(b.At(39, 10), 0xFFFF0000u);
  EXPECT_EQ(b.At(40, 10), 0xFFFFFFFFu);
}

// A picture with detail, so that different interpolation modes give different pixels.
std::unique_ptr<CBaseImage> Checkers() {
  auto image = Uniform(64, 48, 0);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      image->Bitmap()->Set(x, y, ((x ^ y) & 1) ? 0xFFFFFFFF : 0xFF000000 | (x * 4u) << 8);
  return image;
}

std::unique_ptr<CBaseImage> After(const std::string& line) {
  auto image = Checkers();
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and the image is returned anyway.
  EXPECT_EQ(Apply(*image, line), ImageStatus::Ok) << line;
  return image;
}

TEST(InterpolationMode, DefaultsAndClamps) {
  struct Case {
    const char* a;
    // The default mode is 2 for resize and 7 for thumb, and values outside 0 to 7 are pulled to
    // the nearer end. These equalities would also hold if itpmode were ignored, which the two
    // inequalities below rule out.
    const char* b;
  } same[] = {
      {"cmd=resize&w=23&h=17", "cmd=resize&w=23&h=17&itpmode=2"},
      {"cmd=thumb&w=23&h=17", "cmd=thumb&w=23&h=17&itpmode=7"},
      {"cmd=thumb&w=23&h=17&itpmode=9", "cmd=thumb&w=23&h=17&itpmode=7"},
      {"cmd=resize&w=23&h=17&itpmode=-3", "cmd=resize&w=23&h=17&itpmode=0"},
  };
  for (const auto& c : same)
    EXPECT_TRUE(SamePixels(*After(c.a)->Bitmap(), *After(c.b)->Bitmap())) << c.a << " / " << c.b;
  // The defaults really are distinct from a plain nearest-neighbour reduction.
  EXPECT_FALSE(SamePixels(*After("cmd=resize&w=23&h=17")->Bitmap(),
                          *After("cmd=resize&w=23&h=17&itpmode=5")->Bitmap()));
  EXPECT_FALSE(SamePixels(*After("cmd=thumb&w=23&h=17")->Bitmap(),
                          *After("cmd=thumb&w=23&h=17&itpmode=5")->Bitmap()));
}

// Crop: pixel (x, y) of the result is Pos(ox + x, oy + y) inside the source, |fill| outside.
struct CropCase {
  const char* line;
  // The origin is the source position of the result's top-left pixel and is negative when the
  // result extends beyond the picture on that side.
  int ox, oy, w, h;
  Pixel fill;
};

class CropPixels : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropPixels, TakesTheRightArea) {
  const CropCase& c = GetParam();
  auto image = Positions(400, 300);
  ASSERT_EQ(Apply(*image, c.line), ImageStatus::Ok) << c.line;
  ASSERT_EQ(image->Width(), static_cast<uint32_t>(c.w));
  ASSERT_EQ(image->Height(), static_cast<uint32_t>(c.h));
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      int sx = c.ox + x, sy = c.oy + y;
      Pixel want = (sx >= 0 && sx < 400 && sy >= 0 && sy < 300) ? Pos(sx, sy) : c.fill;
      ASSERT_EQ(image->Bitmap()->At(x, y), want) << c.line << " at " << x << "," << y;
    }
}

// If either coordinate is missing or negative, both axes are centred and the given one is dropped:
// x=10 without y starts at (400 - 100) / 2 = 150. A fill of 0 in the rows that stay inside the
// picture is never compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropPixels,
    ::testing::Values(
        CropCase{"cmd=crop&w=100&h=100", 150, 100, 100, 100, 0},
        CropCase{"cmd=crop&x=50&y=50&w=-50&h=-50", 50, 50, 300, 200, 0},
        CropCase{"cmd=crop&x=10&y=20", 10, 20, 390, 280, 0},
        CropCase{"cmd=crop&x=10&w=100&h=50", 150, 125, 100, 50, 0},      // y missing: centre
        CropCase{"cmd=crop&x=-7&y=3&w=100&h=50", 150, 125, 100, 50, 0},  // negative: centre
        CropCase{"cmd=crop&x=350&y=0&w=100&h=100", 350, 0, 100, 100, 0xFFFFFFFF},
        CropCase{"cmd=crop&x=350&y=250&w=100&h=100&bgcolor=20FF0000", 350, 250, 100, 100,
                 0x20FF0000},
        // A fill with alpha 0 leaves the outside fully transparent, whatever its colour bits.
        CropCase{"cmd=crop&x=350&y=0&w=100&h=100&bgcolor=00FF0000", 350, 0, 100, 100, 0},
        // Centred and larger than the picture: the picture sits in the middle of the fill.
        CropCase{"cmd=crop&w=500&h=400&bgcolor=000000", -50, -50, 500, 400, 0xFF000000}));

TEST(Crop, PositionAndSizeAreBoundByTheLimits) {
  CRunContext context;
  context.max_resize_width = 100;
  context.max_resize_height = 50;
  // In the last case w=-300 is cut to -100 and h=-300 to -50, leaving 300 x 250. The limits
  // therefore bound the numbers in the command and not the resulting size, which is larger than
  // both of them here.
  struct Case {
    const char* line;
    int ox, oy, w, h;
  } cases[] = {
      {"cmd=crop&x=150&y=70&w=20&h=20", 100, 50, 20, 20},  // x, y at most the limits
      {"cmd=crop&x=0&y=0&w=300&h=300", 0, 0, 100, 50},     // sides at most the limits
      {"cmd=crop&x=0&y=0&w=-300&h=-300", 0, 0, 300, 250},  // -100 and -50 from the far edges
  };
  for (const auto& c : cases) {
    auto image = Positions(400, 300);
    ASSERT_EQ(Apply(*image, c.line, context), ImageStatus::Ok) << c.line;
    ASSERT_EQ(image->Width(), static_cast<uint32_t>(c.w)) << c.line;
    ASSERT_EQ(image->Height(), static_cast<uint32_t>(c.h)) << c.line;
    EXPECT_EQ(image->Bitmap()->At(0, 0), Pos(c.ox, c.oy)) << c.line;
    // Matching the two opposite corners is enough to fix the offset and the extent, as the area is
    // copied without scaling.
    EXPECT_EQ(image->Bitmap()->At(c.w - 1, c.h - 1), Pos(c.ox + c.w - 1, c.oy + c.h - 1)) << c.line;
  }
}

// Autocrop: a white picture with a block of "logo" pixels.
std::unique_ptr<CBaseImage> Logo(int w, int h, int lx, int ly, int lw, int lh, Pixel bg) {
  auto image = Uniform(w, h, bg);
  // The block has to lie within the picture, as its coordinates are not checked here. Its pixels
  // must differ from bg, or trimming would cut into it.
  for (int y = ly; y < ly + lh; ++y)
    for (int x = lx; x < lx + lw; ++x) image->Bitmap()->Set(x, y, Pos(x, y));
  return image;
}

struct AutocropCase {
  const char* line;
  int x, y, w, h;  // the area of the source that remains
};

class AutocropArea : public ::testing::TestWithParam<AutocropCase> {};

TEST_P(AutocropArea, KeepsTheContentAndMargins) {
  const AutocropCase& c = GetParam();
  auto image = Logo(600, 80, 400, 20, 10, 20, 0xFFFFFFFF);
  // Autocrop changes its image, so the expected area is cut from a second, identical picture.
  auto expect = Logo(600, 80, 400, 20, 10, 20, 0xFFFFFFFF);
  ASSERT_EQ(Apply(*image, c.line), ImageStatus::Ok) << c.line;
  std::unique_ptr<CBitmap> area;
  ASSERT_EQ(imaging::CopyArea(*expect->Bitmap(), {c.x, c.y, c.w, c.h}, &area), ImageStatus::Ok);
  EXPECT_TRUE(SamePixels(*image->Bitmap(), *area)) << c.line;
}

// The block covers columns 400 to 409 and rows 20 to 39, and margins widen that area. A left
// margin counts for at most 256, so 300 gives 400 - 256 = 144. Negative margins count as 0, and
// the result stops at the picture's edges: a right margin of 500 ends at column 599, which makes
// 200 columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutocropArea,
    ::testing::Values(AutocropCase{"cmd=autocrop", 400, 20, 10, 20},
                      AutocropCase{"cmd=autocrop&marginleft=10", 390, 20, 20, 20},
                      AutocropCase{"cmd=autocrop&margintop=5&marginbottom=7", 400, 15, 10, 32},
                      AutocropCase{"cmd=autocrop&marginright=500", 400, 20, 200, 20},
                      AutocropCase{"cmd=autocrop&marginleft=300", 144, 20, 266, 20},
                      AutocropCase{"cmd=autocrop&marginleft=-4&margintop=100", 400, 0, 10, 40}));

TEST(Autocrop, ComparesTheWholeWordAlphaIncluded) {
  // Transparent background with an opaque block: trimmed only when bgcolor names alpha 0.
  auto image = Logo(50, 40, 10, 5, 3, 4, 0x00000000);
  // Finding nothing to trim is a success that keeps the full size, so the next command still has
  // the whole picture to work on.
  ASSERT_EQ(Apply(*image, "cmd=autocrop"), ImageStatus::Ok);  // white: nothing matches
  EXPECT_EQ(image->Width(), 50u);
  EXPECT_EQ(image->Height(), 40u);
  ASSERT_EQ(Apply(*image, "cmd=autocrop&bgcolor=00000000"), ImageStatus::Ok);
  EXPECT_EQ(image->Width(), 3u);
  EXPECT_EQ(image->Height(), 4u);
  EXPECT_EQ(image->Bitmap()->At(0, 0), Pos(10, 5));
}

TEST(Autocrop, ContentInTheFirstRowAndColumn) {
  auto image = Logo(30, 20, 0, 0, 1, 1, 0xFFFFFFFF);
  ASSERT_EQ(Apply(*image, "cmd=autocrop"), ImageStatus::Ok);
  // The bottom and right scans stop before row and column 0, so they report 1.
  EXPECT_EQ(image->Width(), 2u);
  // The first row is 0 and the last is reported as 1, so the side is 1 - 0 + 1 = 2 although the
  // content is a single pixel.
  EXPECT_EQ(image->Height(), 2u);
  EXPECT_EQ(image->Bitmap()->At(0, 0), Pos(0, 0));
}

TEST(Autocrop, BackgroundOnlyFails) {
  auto image = Uniform(40, 30, 0xFFFFFFFF);
  // With no content there is no area to keep, so the command fails and the picture must stay as it
  // was.
  EXPECT_EQ(Apply(*image, "cmd=autocrop"), ImageStatus::InvalidParameter);
  EXPECT_EQ(image->Width(), 40u);
  EXPECT_EQ(image->Height(), 30u);
}

// Rotations and flips by the pixel each output position must hold.
struct TurnCase {
  const char* line;
  bool swap;  // output is h x w
  // These give the source column and row for an output position, with w and h being the source's
  // sides. Plain function pointers suffice because the lambdas below capture nothing.
  int (*sx)(int x, int y, int w, int h);
  int (*sy)(int x, int y, int w, int h);
};

class Turns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(Turns, MoveEveryPixel) {
  const TurnCase& c = GetParam();
  // The sides differ so that a turn which confuses width and height cannot pass.
  const int W = 30, H = 20;
  auto image = Positions(W, H);
  ASSERT_EQ(Apply(*image, c.line), ImageStatus::Ok);
  int ow = c.swap ? H : W, oh = c.swap ? W : H;
  ASSERT_EQ(image->Width(), static_cast<uint32_t>(ow));
  ASSERT_EQ(image->Height(), static_cast<uint32_t>(oh));
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      ASSERT_EQ(image->Bitmap()->At(x, y), Pos(c.sx(x, y, W, H), c.sy(x, y, W, H)))
          << c.line << " at " << x << "," << y;
}

int Same(int v, int, int, int) { return v; }
int SameY(int, int y, int, int) { return y; }
int MirX(int x, int, int w, int) { return w - 1 - x; }
int MirY(int, int y, int, int h) { return h - 1 - y; }

// For 90 degrees the output pixel (0, 0) comes from source column 30 - 1 - 0 = 29 in row 0. An
// absent or negative angle leaves the picture alone. The flip flags accept "true", "True" and "t",
// while "1" counts as false, and without a set flag nothing moves.
INSTANTIATE_TEST_SUITE_P(
    Cases, Turns,
    ::testing::Values(
        // Counter-clockwise: the source's top-right corner comes to the top-left.
        TurnCase{"cmd=rotate&angle=90", true, [](int, int y, int w, int) { return w - 1 - y; },
                 [](int x, int, int, int) { return x; }},
        TurnCase{"cmd=rotate&angle=270", true, [](int, int y, int, int) { return y; },
                 [](int x, int, int, int h) { return h - 1 - x; }},
        TurnCase{"cmd=rotate&angle=180", false, MirX, MirY},
        TurnCase{"cmd=rotate&angle=360", false, Same, SameY},
        TurnCase{"cmd=rotate&angle=-90", false, Same, SameY},
        TurnCase{"cmd=rotate", false, Same, SameY},
        TurnCase{"cmd=flip&horizontal=true", false, MirX, SameY},
        TurnCase{"cmd=flip&vertical=True", false, Same, MirY},
        TurnCase{"cmd=flip&horizontal=t&vertical=t", false, MirX, MirY},
        TurnCase{"cmd=flip&horizontal=false&vertical=1", false, Same, SameY},
        TurnCase{"cmd=flip", false, Same, SameY}));

TEST(Rotate, FreeAngleFillsTheCorners) {
  auto image = Uniform(100, 100, 0xFFFF0000);
  ASSERT_EQ(Apply(*image, "cmd=rotate&angle=45&bgcolor=0000FF"), ImageStatus::Ok);
  ASSERT_EQ(image->Width(), 141u);
  ASSERT_EQ(image->Height(), 141u);
  const CBitmap& b = *image->Bitmap();
  // The turned square is a diamond around (70, 70) that reaches about 70.7 pixels along each axis.
  // The point (10, 10) is 60 + 60 = 120 away by summed distances, so it must be fill, while (70,
  // 5) is only 65 away and lies inside.
  for (auto [x, y] : {std::pair{0, 0}, {140, 0}, {0, 140}, {140, 140}, {10, 10}})
    EXPECT_EQ(b.At(x, y), 0xFF0000FFu) << x << "," << y;
  for (auto [x, y] : {std::pair{70, 70}, {70, 5}, {5, 70}, {135, 70}, {70, 135}})
    EXPECT_EQ(b.At(x, y), 0xFFFF0000u) << x << "," << y;
}

TEST(Rotate, FreeAngleTurnsCounterClockwise) {
  // A 100 x 20 bar turned by 30 degrees counter-clockwise rises to the right.
  auto image = Uniform(100, 20, 0xFFFF0000);
  ASSERT_EQ(Apply(*image, "cmd=rotate&angle=30&bgcolor=00000000"), ImageStatus::Ok);
  const CBitmap& b = *image->Bitmap();
  ASSERT_EQ(b.Width(), 97);              // 100 cos 30 + 20 sin 30 = 96.6
  ASSERT_EQ(b.Height(), 67);             // 100 sin 30 + 20 cos 30 = 67.3
  // From the centre this point is about 31 right and 18 up, a slope of 30 degrees, so it lies on
  // the bar's axis. A clockwise turn would leave it open, which is what makes the direction
  // visible.
  EXPECT_EQ(b.At(80, 15), 0xFFFF0000u);  // on the bar near its raised right end
  EXPECT_EQ(b.At(15, 52), 0xFFFF0000u);  // on the bar near its low left end
  EXPECT_EQ(b.At(5, 5), 0x00000000u);    // the top-left corner stays open
  EXPECT_EQ(b.At(90, 60), 0x00000000u);  // so does the bottom-right
}

TEST(Flip, BothFlagsEqualAHalfTurn) {
  // The odd sides leave a centre pixel at (8, 5) that has to stay in place under both commands.
  auto a = Positions(17, 11), b = Positions(17, 11);
  ASSERT_EQ(Apply(*a, "cmd=flip&horizontal=true&vertical=true"), ImageStatus::Ok);
  ASSERT_EQ(Apply(*b, "cmd=rotate&angle=180"), ImageStatus::Ok);
  EXPECT_TRUE(SamePixels(*a->Bitmap(), *b->Bitmap()));
}

TEST(Geometry, ImageWithoutBitmap) {
  struct Case {
    const char* line;
    ImageStatus status;
  } cases[] = {
      {"cmd=thumb&w=10", ImageStatus::WrongState},
      {"cmd=resize&w=10", ImageStatus::WrongState},
      {"cmd=crop&w=10&h=10", ImageStatus::WrongState},
      {"cmd=autocrop", ImageStatus::WrongState},
      {"cmd=rotate&angle=45", ImageStatus::WrongState},
      {"cmd=flip&horizontal=t", ImageStatus::Ok},
  };
  for (const auto& c : cases) {
    // A default-constructed image has no bitmap. Flip reports success on it where the other listed
    // commands return WrongState, and none of them may create a bitmap.
    CBaseImage empty;
    EXPECT_EQ(Apply(empty, c.line), c.status) << c.line;
    EXPECT_EQ(empty.Bitmap(), nullptr);
  }
}

}  // namespace
}  // namespace vt4::test
