// "frame" (piece and strip definitions) and "merge", checked by pixels on small fixtures made
// in a private folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/text/confined_path.h"
#include "imaging/text/frame.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"
#include "tests/imaging/text/sample_art.h"

namespace vt4::test {

using imaging::CBaseImage;
using imaging::ConfinedPath;
using imaging::COperation;
using imaging::CRunContext;
using imaging::FrameDefinition;
using imaging::FrameOperations;
using imaging::ImageStatus;
using imaging::kLeftCenter;
using imaging::kRightBottom;
using imaging::kTopCenter;
using imaging::LoadFrameDefinition;

namespace {

using imaging::Pixel;
using platform::U16;

constexpr Pixel kWhite = 0xFFFFFFFFu;
constexpr Pixel kBlue = 0xFF0000FFu;
constexpr Pixel kRed = 0xFFFF0000u;
constexpr Pixel kGreen = 0xFF00FF00u;

// The piece fixture: a 90 x 90 picture in a 3 x 3 grid of 30-pixel pieces; every pixel says
// which piece it belongs to and where inside it lies, so scaling, tiling and cutting show.
enum Piece { kLT = 1, kTC, kRT, kLC, kRC, kLB, kBC, kRB };
// Red holds the piece number, green the column and blue the row inside the piece: PieceColour(kTC,
// 9, 5) is 0xFF020905. Each value has to stay below 256 or it would spill into the next channel.
Pixel PieceColour(int piece, int lx, int ly) {
  return 0xFF000000u | (static_cast<uint32_t>(piece) << 16) | (static_cast<uint32_t>(lx) << 8) |
         static_cast<uint32_t>(ly);
}
// Valid only for x and y from 0 to 89, as the grid is indexed without a check. Pixel (65, 10)
// falls in kRT at (5, 10) and becomes 0xFF03050A; the centre cell has no piece and is clear.
Pixel PiecePicture(int x, int y) {
  static const int grid[3][3] = {{kLT, kTC, kRT}, {kLC, 0, kRC}, {kLB, kBC, kRB}};
  const int piece = grid[y / 30][x / 30];
  return piece ? PieceColour(piece, x % 30, y % 30) : 0;
}

// Builds the definitions and pictures, then runs operations against them through |context_|.
// GoogleTest creates a new object and calls SetUp for each test, so a test can rely on the files
// as written here. A failed ASSERT in SetUp skips the test body.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root would turn the paths below into "/Frame" and "/Images" at the top of the file
    // system.
    ASSERT_FALSE(root_.empty());
    frames_ = root_ + "/Frame";
    images_ = root_ + "/Images";
    std::filesystem::create_directories(frames_ + "/sub");
    std::filesystem::create_directories(images_ + "/sub");
    context_.frame_folder = frames_;
    context_.images_folder = images_;

    ASSERT_TRUE(WritePng(frames_ + "/pieces.png", 90, 90, PiecePicture));
    // The spelling varies on purpose: SRC and Repeat test attribute names, "TRUE" tests the value,
    // and "yes" on leftcenter is a value that must not switch tiling on.
    const std::string pieces =
        "<frame SRC=\"pieces.png\" applywidth=\"300\">"
        "<lefttop x=\"0\" y=\"0\" width=\"30\" height=\"30\"/>"
        "<righttop x=\"60\" y=\"0\" width=\"30\" height=\"30\"/>"
        "<rightbottom x=\"60\" y=\"60\" width=\"30\" height=\"30\"/>"
        "<leftbottom x=\"0\" y=\"60\" width=\"30\" height=\"30\"/>"
        "<leftcenter x=\"0\" y=\"30\" width=\"30\" height=\"30\" repeat=\"yes\"/>"
        "<topcenter x=\"30\" y=\"0\" width=\"30\" height=\"30\" Repeat=\"TRUE\"/>"
        "<rightcenter x=\"60\" y=\"30\" width=\"30\" height=\"30\"/>"
        "<bottomcenter x=\"30\" y=\"60\" width=\"30\" height=\"30\" repeat=\"true\"/>"
        "</frame>";
    ASSERT_TRUE(WriteText(frames_ + "/pieces.xml", pieces));
    // There is no pieces.png in "sub", and a missing picture gives FileNotFound. As "sub/pieces"
    // is expected to succeed, src has to be resolved from the frame folder, not from the
    // definition's own folder.
    ASSERT_TRUE(WriteText(
        frames_ + "/sub/pieces.xml",
        "<frame src=\"pieces.png\"><lefttop x=\"0\" y=\"0\" width=\"30\" height=\"30\"/></frame>"));
    // A complete, valid definition one level above the frame folder. If "../outside" were followed
    // it would load and draw, and the case expecting InvalidParameter would fail.
    ASSERT_TRUE(WriteText(root_ + "/outside.xml", pieces));
    // Only two corners, so the opening shows: picture from (20, 20) to (W - 20, H - 20).
    ASSERT_TRUE(WriteText(
        frames_ + "/opening.xml",
        "<frame src=\"pieces.png\">"
        "<lefttop x=\"0\" y=\"0\" width=\"10\" height=\"10\" drawx=\"20\" drawy=\"20\"/>"
        "<rightbottom x=\"60\" y=\"60\" width=\"30\" height=\"30\" drawx=\"10\" drawy=\"10\"/>"
        "</frame>"));
    // Numbers no sane definition has: pieces outside the picture, an opening far away.
    ASSERT_TRUE(WriteText(frames_ + "/absurd.xml",
                          "<frame src=\"pieces.png\">"
                          "<lefttop x=\"-5\" y=\"99999999\" width=\"-30\" height=\"30\" "
                          "drawx=\"-2147483648\" drawy=\"abc\"/>"
                          "<rightbottom x=\"0\" y=\"0\" width=\"90\" height=\"90\" "
                          "drawx=\"2147483647\" drawy=\"99999999999\"/>"
                          "<topcenter x=\"30\" y=\"0\" width=\"1\" height=\"1\" repeat=\"true\"/>"
                          "<leftcenter x=\"0\" y=\"0\" width=\"90\" height=\"90\" repeat=\"true\"/>"
                          "<bottomcenter x=\"0\" y=\"0\" width=\"0\" height=\"0\" repeat=\"true\"/>"
                          "<righttop x=\"0\" y=\"0\" width=\"-2147483648\" height=\"-2147483648\"/>"
                          "<leftbottom x=\"0\" y=\"0\" width=\"2147483647\" height=\"2147483647\"/>"
                          "<rightcenter x=\"0\" y=\"0\" width=\"-2147483648\" height=\"10\"/>"
                          "</frame>"));
    // The coordinates sit at the limits of a 32-bit int, where a plain subtraction such as 5 -
    // (-2147483648) no longer fits. The operation is still expected to return Ok.
    ASSERT_TRUE(WriteText(frames_ + "/absurdstrip.xml",
                          "<frame><horizontal src=\"red.png\" x1=\"-2147483648\" y1=\"2147483647\" "
                          "x2=\"5\" y2=\"5\" x3=\"5\" y3=\"5\"/>"
                          "<vertical src=\"red.png\" x1=\"0\" y1=\"0\" x2=\"2147483647\" y2=\"0\" "
                          "x3=\"0\" y3=\"2147483647\"/></frame>"));
    // Three ways to fail: an unclosed lefttop is not well-formed XML, "frames" is the wrong root
    // element, and the last definition is sound but its picture does not exist.
    ASSERT_TRUE(WriteText(frames_ + "/broken.xml", "<frame src=\"pieces.png\"><lefttop></frame>"));
    ASSERT_TRUE(WriteText(frames_ + "/noroot.xml", "<frames src=\"pieces.png\"/>"));
    ASSERT_TRUE(WriteText(frames_ + "/nopicture.xml", "<frame src=\"missing.png\"/>"));
    // The picture name is given only by an external entity. StatusOfEachFailure expects this to
    // end as a missing picture, with the image unchanged.
    ASSERT_TRUE(WriteText(
        frames_ + "/xxe.xml",
        "<?xml version=\"1.0\"?><!DOCTYPE frame [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<frame src=\"&xxe;\"/>"));
    // Strips: solid pictures show which one was chosen.
    ASSERT_TRUE(WritePng(frames_ + "/red.png", 10, 10, [](int, int) { return kRed; }));
    ASSERT_TRUE(WritePng(frames_ + "/green.png", 10, 10, [](int, int) { return kGreen; }));
    ASSERT_TRUE(
        WriteText(frames_ + "/strips.xml",
                  "<frame><horizontal src=\"red.png\"/><vertical src=\"green.png\"/></frame>"));
    // Neither picture exists, yet the expected result is Ok with the image untouched, unlike a
    // piece frame, where a missing picture is FileNotFound.
    ASSERT_TRUE(
        WriteText(frames_ + "/nostrip.xml",
                  "<frame><horizontal src=\"gone.png\"/><vertical src=\"gone.png\"/></frame>"));
    // A wholly transparent strip lets the placed image show through, so any opaque pixel outside
    // the image must have been added by the operation itself.
    ASSERT_TRUE(WritePng(frames_ + "/clear.png", 100, 80, [](int, int) { return 0u; }));
    // The points are in the coordinates of the 100 x 80 strip picture. The vertical entry leaves
    // out x4 and y4, which the definition test uses to check that an absent number reads as 0.
    ASSERT_TRUE(WriteText(
        frames_ + "/window.xml",
        "<frame>"
        "<horizontal src=\"clear.png\" x1=\"10\" y1=\"10\" x2=\"90\" y2=\"10\" x3=\"10\" y3=\"70\" "
        "x4=\"90\" y4=\"70\"/>"
        "<vertical src=\"clear.png\" x1=\"10\" y1=\"10\" x2=\"90\" y2=\"10\" x3=\"10\" y3=\"70\"/>"
        "</frame>"));
    // Merge pictures.
    ASSERT_TRUE(WritePng(images_ + "/red.png", 20, 10, [](int, int) { return kRed; }));
    ASSERT_TRUE(WritePng(images_ + "/sub/red.png", 20, 10, [](int, int) { return kRed; }));
    // The colour changes in the middle, at column 10, so a stretched copy shows how it was scaled.
    ASSERT_TRUE(WritePng(images_ + "/halves.png", 20, 10,
                         [](int x, int) { return x < 10 ? kRed : kBlue; }));
    // A real picture outside the images folder: a merge that followed "../outside.png" would paint
    // red instead of failing.
    ASSERT_TRUE(WritePng(root_ + "/outside.png", 20, 10, [](int, int) { return kRed; }));
  }

  // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<CBaseImage> Canvas(int w, int h, Pixel colour) {
    auto image = std::make_unique<CBaseImage>();
    EXPECT_EQ(image->CreateCanvas(w, h, colour), ImageStatus::Ok);
    return image;
  }
  // The operation is chosen by |name| alone; the cmd value inside |command| takes no part in the
  // choice. The whole text is parsed and passed on together with the fixture's folders.
  ImageStatus Run(std::u16string_view name, CBaseImage& image, const std::string& command) {
    for (const COperation& op : FrameOperations()) {
      if (op.name == name) return op.run(image, language::ParseCommandText(U16(command)), context_);
    }
    // ADD_FAILURE only records the failure and carries on, so a status still has to be returned.
    ADD_FAILURE() << "no operation";
    return ImageStatus::GenericError;
  }
  static bool AllPixels(const CBaseImage& image, Pixel p) {
    const imaging::CBitmap& b = *image.Bitmap();
    return std::all_of(b.Data(), b.Data() + b.PixelCount(), [p](Pixel q) { return q == p; });
  }

  // Members are initialised in the order of their declaration, so |temp_| must stay above |root_|,
  // which reads its path. The other two paths remain empty until SetUp.
  test::TempFolder temp_;
  std::string root_ = temp_.path(), frames_, images_;
  CRunContext context_;
};

TEST_F(FrameTest, PieceFrameKeepsSizeCornersAndTilesEdges) {
  auto image = Canvas(400, 300, kBlue);
  ASSERT_EQ(Run(u"frame", *image, "cmd=frame&name=pieces"), ImageStatus::Ok);
  ASSERT_EQ(image->Width(), 400u);
  ASSERT_EQ(image->Height(), 300u);
  const imaging::CBitmap& b = *image->Bitmap();
  // Corners exactly as cut, unscaled.
  for (int ly = 0; ly < 30; ++ly)
    for (int lx = 0; lx < 30; ++lx) {
      // The far corners begin at 400 - 30 = 370 and 300 - 30 = 270. Comparing each pixel's own
      // colour would reveal a shift by even one pixel or any smoothing.
      ASSERT_EQ(b.At(lx, ly), PieceColour(kLT, lx, ly));
      ASSERT_EQ(b.At(370 + lx, ly), PieceColour(kRT, lx, ly));
      ASSERT_EQ(b.At(370 + lx, 270 + ly), PieceColour(kRB, lx, ly));
      ASSERT_EQ(b.At(lx, 270 + ly), PieceColour(kLB, lx, ly));
    }
  // Top and bottom repeat: 11 whole tiles over the 340-pixel band, then one cut to 10 pixels.
  for (int x = 30; x < 370; ++x)
    for (int ly = 0; ly < 30; ++ly) {
      ASSERT_EQ(b.At(x, ly), PieceColour(kTC, (x - 30) % 30, ly)) << x;
      ASSERT_EQ(b.At(x, 270 + ly), PieceColour(kBC, (x - 30) % 30, ly)) << x;
    }
  EXPECT_EQ(b.At(369, 5), PieceColour(kTC, 9, 5));  // the cut tile's last column
  // Left ("yes" is not "true") and right stretch their piece over the 240-pixel band.
  for (int y = 30; y < 270; ++y)
    for (int lx = 0; lx < 30; ++lx) {
      // Stretching 30 rows over 240 repeats each source row 8 times: y = 38 is the first to show
      // row 1 and y = 269 shows row 29. The hard steps leave no room for blending.
      ASSERT_EQ(b.At(lx, y), PieceColour(kLC, lx, (y - 30) / 8)) << y;
      ASSERT_EQ(b.At(370 + lx, y), PieceColour(kRC, lx, (y - 30) / 8)) << y;
    }
  for (int y = 30; y < 270; y += 7)
    for (int x = 30; x < 370; x += 7) ASSERT_EQ(b.At(x, y), kBlue);
}

TEST_F(FrameTest, OpeningComesFromDrawXAndDrawY) {
  auto image = Canvas(400, 300, kBlue);
  // The left and top edges are drawx and drawy of lefttop, 20 each. For rightbottom they count
  // from the piece's own corner: 400 - 30 + 10 = 380 and 300 - 30 + 10 = 280.
  ASSERT_EQ(Run(u"frame", *image, "cmd=frame&name=opening"), ImageStatus::Ok);
  const imaging::CBitmap& b = *image->Bitmap();
  // Each edge is probed on both sides. Since only two corners have pieces, a pixel outside the
  // opening and off those pieces is clear, not the canvas colour.
  struct {
    int x, y;
    Pixel want;
  } probes[] = {
      {19, 150, 0},
      {20, 150, kBlue},
      {379, 150, kBlue},
      {380, 150, 0},
      {200, 19, 0},
      {200, 20, kBlue},
      {200, 279, kBlue},
      {200, 280, 0},
      {20, 20, kBlue},
      {5, 5, PieceColour(kLT, 5, 5)},
      {399, 299, PieceColour(kRB, 29, 29)},
  };
  for (const auto& p : probes) EXPECT_EQ(b.At(p.x, p.y), p.want) << p.x << "," << p.y;
}

TEST_F(FrameTest, StatusOfEachFailure) {
  // The absolute path leads to a definition that does exist, so only the form of the name can
  // cause the refusal.
  const std::string absolute = "cmd=frame&name=" + frames_ + "/pieces";
  struct {
    // An absent or empty name and a missing picture give FileNotFound; a name that is refused or
    // cannot be loaded as a definition gives InvalidParameter. "sub/../pieces" is refused although
    // it would end up inside the folder.
    std::string command;
    ImageStatus want;
  } cases[] = {
      {"cmd=frame", ImageStatus::FileNotFound},
      {"cmd=frame&name=", ImageStatus::FileNotFound},
      {"cmd=frame&name=missing", ImageStatus::InvalidParameter},
      {"cmd=frame&name=broken", ImageStatus::InvalidParameter},
      {"cmd=frame&name=noroot", ImageStatus::InvalidParameter},
      {"cmd=frame&name=../outside", ImageStatus::InvalidParameter},
      {"cmd=frame&name=sub/../pieces", ImageStatus::InvalidParameter},
      {absolute, ImageStatus::InvalidParameter},
      {"cmd=frame&name=C:pieces", ImageStatus::InvalidParameter},
      {"cmd=frame&name=sub\\pieces", ImageStatus::InvalidParameter},
      {"cmd=frame&name=nopicture", ImageStatus::FileNotFound},
      {"cmd=frame&name=xxe", ImageStatus::FileNotFound},
      {"cmd=frame&name=nostrip", ImageStatus::Ok},
      {"cmd=frame&name=sub/pieces", ImageStatus::Ok},
      {"cmd=frame&name=absurd", ImageStatus::Ok},
      {"cmd=frame&name=absurdstrip", ImageStatus::Ok},
  };
  for (const auto& c : cases) {
    auto image = Canvas(60, 40, kBlue);
    EXPECT_EQ(Run(u"frame", *image, c.command), c.want) << c.command;
    // A failed command must leave the picture exactly as it was, as must "nostrip", which succeeds
    // without drawing. The canvas is made anew for each case, so no result carries over.
    if (c.want != ImageStatus::Ok || c.command.find("nostrip") != std::string::npos) {
      EXPECT_TRUE(AllPixels(*image, kBlue)) << c.command << " changed the image";
    }
  }
}

TEST_F(FrameTest, DefinitionReadsAttributesWithoutRegardToCase) {
  FrameDefinition def;
  ASSERT_TRUE(LoadFrameDefinition(frames_, u"pieces", &def));
  // Kind 1 is a definition made of pieces and kind 2 one made of strips, as the second load below
  // shows.
  EXPECT_EQ(def.kind, 1);
  EXPECT_EQ(def.picture_path, frames_ + "/pieces.png");
  EXPECT_TRUE(def.pieces[kTopCenter].repeat);
  EXPECT_FALSE(def.pieces[kLeftCenter].repeat);
  EXPECT_EQ(def.pieces[kRightBottom].x, 60);
  // The same object is loaded again, so the second definition has to replace the kind left by the
  // first.
  ASSERT_TRUE(LoadFrameDefinition(frames_, u"window", &def));
  EXPECT_EQ(def.kind, 2);
  EXPECT_EQ(def.horizontal.path, frames_ + "/clear.png");
  EXPECT_EQ(def.vertical.y3, 70);
  EXPECT_EQ(def.vertical.x4, 0);
}

TEST_F(FrameTest, StripFrameChoosesByShape) {
  struct {
    int w, h;
    Pixel want;
  } cases[] = {{100, 100, kGreen}, {120, 100, kRed}, {100, 120, kGreen}, {300, 299, kRed}};
  // The horizontal strip is used only when the width is greater than the height. A square takes
  // the vertical one, while 300 x 299 is already wide enough for red.
  for (const auto& c : cases) {
    auto image = Canvas(c.w, c.h, kBlue);
    ASSERT_EQ(Run(u"frame", *image, "cmd=frame&name=strips"), ImageStatus::Ok);
    EXPECT_EQ(image->Width(), static_cast<uint32_t>(c.w));
    EXPECT_TRUE(AllPixels(*image, c.want)) << c.w << "x" << c.h;
  }
}

TEST_F(FrameTest, NarrowStripPicturesGetAnOpaqueFirstRowAndColumn) {
  for (int w : {250, 251}) {
    auto image = Canvas(w, 200, kBlue);
    ASSERT_EQ(Run(u"frame", *image, "cmd=frame&name=window"), ImageStatus::Ok);
    const imaging::CBitmap& b = *image->Bitmap();
    // The limit is 250 pixels of width, inclusive, and the two widths lie on either side of it.
    // The strip picture is clear, so opaque pixels in row 0 and column 0 can only come from this
    // rule.
    const uint8_t edge_alpha = w <= 250 ? 255 : 0;
    for (int x = 0; x < w; ++x) ASSERT_EQ(imaging::A(b.At(x, 0)), edge_alpha) << w << " x " << x;
    for (int y = 0; y < 200; ++y) ASSERT_EQ(imaging::A(b.At(0, y)), edge_alpha) << w << " y " << y;
    // The image lies on the parallelogram (25, 25) (225, 25) (25, 175), the rest stays clear.
    EXPECT_EQ(b.At(125, 100), kBlue) << w;
    // At width 250 both axes scale by 2.5, which takes (10, 10) to (25, 25) and (90, 70) to (225,
    // 175). The probes keep a few pixels away from those edges, so they also hold at width 251,
    // where the horizontal scale is 2.51.
    EXPECT_EQ(b.At(30, 30), kBlue) << w;
    EXPECT_EQ(b.At(220, 170), kBlue) << w;
    EXPECT_EQ(imaging::A(b.At(10, 100)), 0) << w;
    EXPECT_EQ(imaging::A(b.At(235, 100)), 0) << w;
    EXPECT_EQ(imaging::A(b.At(125, 185)), 0) << w;
  }
}

TEST_F(FrameTest, MergePlacesThePicture) {
  struct Probe {
    int x, y;
    Pixel want;
  };
  struct Case {
    std::string command;
    // The picture is 20 x 10 on a 100 x 80 canvas, so right is 80, bottom 70 and the centre (40,
    // 35). An alignment wins over x and y, and its value ignores case. "middle" does not centre
    // across, or (0, 0) would stay white. An |alpha| below zero draws nothing, one above the range
    // is opaque, and it wins over |a|. With fit the picture fills the canvas, moving the colour
    // change from column 10 to 50.
    std::vector<Probe> probes;
  } cases[] = {
      {"file=red.png", {{0, 0, kRed}, {19, 9, kRed}, {20, 0, kWhite}, {0, 10, kWhite}}},
      {"file=red.png&align=RIGHT&valign=bottom",
       {{80, 70, kRed}, {99, 79, kRed}, {79, 79, kWhite}, {80, 69, kWhite}}},
      {"file=red.png&align=right&x=50&valign=Top", {{80, 0, kRed}, {99, 9, kRed}, {50, 0, kWhite}}},
      {"file=red.png&align=center&valign=MIDDLE",
       {{40, 35, kRed}, {59, 44, kRed}, {39, 35, kWhite}, {60, 44, kWhite}}},
      {"file=red.png&align=left&valign=bottom&x=30&y=3",
       {{0, 70, kRed}, {0, 69, kWhite}, {30, 3, kWhite}}},
      {"file=red.png&x=10&y=5", {{10, 5, kRed}, {29, 14, kRed}, {9, 5, kWhite}, {10, 4, kWhite}}},
      {"file=red.png&x=-10&y=-5&align=middle", {{0, 0, kRed}}},
      {"file=red.png&x=5000", {{0, 0, kWhite}, {99, 9, kWhite}}},
      {"file=red.png&alpha=-5", {{0, 0, kWhite}}},
      {"file=red.png&alpha=999&a=1", {{0, 0, kRed}}},
      {"file=sub/red.png&y=70", {{0, 70, kRed}}},
      {"file=halves.png&fit=true&itpmode=5",
       {{10, 40, kRed}, {49, 40, kRed}, {50, 40, kBlue}, {99, 79, kBlue}}},
      {"file=red.png&fit=true&itpmode=12", {{0, 0, kRed}, {99, 79, kRed}, {50, 40, kRed}}},
  };
  for (const Case& c : cases) {
    auto image = Canvas(100, 80, kWhite);
    ASSERT_EQ(Run(u"merge", *image, "cmd=merge&" + c.command), ImageStatus::Ok) << c.command;
    for (const Probe& p : c.probes)
      EXPECT_EQ(image->Bitmap()->At(p.x, p.y), p.want) << c.command << " at " << p.x << "," << p.y;
  }
}

TEST_F(FrameTest, MergePositionStopsAtTheLimit) {
  // The canvas must be wider than 2048 to see the limit: x = 5000 is cut to 2048, and the 20-pixel
  // picture then covers columns 2048 to 2067. On a narrower canvas it would simply fall outside.
  auto wide = Canvas(2100, 20, kWhite);
  ASSERT_EQ(Run(u"merge", *wide, "cmd=merge&file=red.png&x=5000"), ImageStatus::Ok);
  EXPECT_EQ(wide->Bitmap()->At(2047, 0), kWhite);
  EXPECT_EQ(wide->Bitmap()->At(2048, 0), kRed);
  EXPECT_EQ(wide->Bitmap()->At(2067, 9), kRed);
  EXPECT_EQ(wide->Bitmap()->At(2068, 0), kWhite);
}

TEST_F(FrameTest, MergeAtHalfOpacityBlends) {
  // Both spellings of the opacity must act alike. Red at 128 of 255 over white leaves green and
  // blue at 255 - 128 = 127, while red stays 255 and the opaque background keeps alpha at 255.
  for (const char* command : {"cmd=merge&file=red.png&alpha=128", "cmd=merge&file=red.png&a=128"}) {
    auto image = Canvas(100, 80, kWhite);
    ASSERT_EQ(Run(u"merge", *image, command), ImageStatus::Ok);
    const Pixel p = image->Bitmap()->At(5, 5);
    EXPECT_EQ(imaging::A(p), 255);
    EXPECT_EQ(imaging::R(p), 255);
    EXPECT_NEAR(imaging::G(p), 127, 1) << command;
    EXPECT_NEAR(imaging::B(p), 127, 1) << command;
  }
}

TEST_F(FrameTest, MergeRefusesNamesOutsideTheImagesFolder) {
  const std::string absolute = "cmd=merge&file=" + images_ + "/red.png";
  // For merge, a refused name, a missing file and no name at all share one status, FileNotFound,
  // whereas "frame" answers a refused name with InvalidParameter. The absolute path names an
  // existing picture and is still refused.
  for (const std::string& command :
       {std::string("cmd=merge&file=../outside.png"),
        std::string("cmd=merge&file=sub/../../outside.png"),
        std::string("cmd=merge&file=missing.png"), std::string("cmd=merge"), absolute,
        std::string("cmd=merge&file=C:red.png"), std::string("cmd=merge&file=sub\\red.png")}) {
    auto image = Canvas(100, 80, kWhite);
    EXPECT_EQ(Run(u"merge", *image, command), ImageStatus::FileNotFound) << command;
    EXPECT_TRUE(AllPixels(*image, kWhite)) << command;
  }
}

TEST(ConfinedPath, KeepsNamesInsideTheirFolder) {
  // A null |want| means the name is refused. Two dots are refused only as a whole path component,
  // so "a..b.png" passes but "a/.." does not, even though it stays inside. Backslashes, drive
  // letters and an empty name or folder are refused too. An accepted name is joined as written, so
  // "./" remains, and a trailing slash on the folder is not doubled.
  struct {
    const char* folder;
    const char* name;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"/srv/f", "a", ".xml", "/srv/f/a.xml"},
      {"/srv/f/", "sub/a.png", "", "/srv/f/sub/a.png"},
      {"/srv/f", "a..b.png", "", "/srv/f/a..b.png"},
      {"/srv/f", "./a.png", "", "/srv/f/./a.png"},
      {"/srv/f", "..", "", nullptr},
      {"/srv/f", "../a", "", nullptr},
      {"/srv/f", "a/../../b", "", nullptr},
      {"/srv/f", "a/..", "", nullptr},
      {"/srv/f", "/etc/passwd", "", nullptr},
      {"/srv/f", "\\etc", "", nullptr},
      {"/srv/f", "c:/x", "", nullptr},
      {"/srv/f", "Z:x", "", nullptr},
      {"/srv/f", "a\\b", "", nullptr},
      {"/srv/f", "", "", nullptr},
      {"", "a", "", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = ConfinedPath(c.folder, U16(c.name), c.suffix);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    }
  }
  // The length is given explicitly because a string built from the pointer alone would end at the
  // null and test only "a". A null inside a name has to be refused, since C file functions would
  // stop reading the path there.
  EXPECT_FALSE(ConfinedPath("/srv/f", std::u16string(u"a\0b", 3)).has_value());
}

}  // namespace
}  // namespace vt4::test
