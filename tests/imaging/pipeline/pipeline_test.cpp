/*
 * Runs command lines against small in-memory pictures and checks the returned code, the resulting
 * size and often the exact pixels. A line of text is parsed into a parameter set and goes either
 * straight to RunCommand or, grouped into a named command, to RunNamedCommand, which also
 * understands layers. Expected pictures come from the same helpers that draw the inputs, so a test
 * can compare its result with an untouched or flipped twin. The fixture's run context carries the
 * thumbnail hook, the images folder and the pixel limit, and has to be set up before the run that
 * depends on it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "language/named_command.h"
#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/layers.h"
#include "imaging/pipeline.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"

namespace vt4::test {

using imaging::CBaseImage;
using imaging::CRunContext;
using imaging::FindOperation;
using imaging::ImagesFolderPath;
using imaging::ImageStatus;
using imaging::RunCommand;
using imaging::RunNamedCommand;

namespace {

using imaging::Pixel;
using language::CNamedCommand;
using language::CParamSet;

language::CParamSet Line(const std::string& text) {
  return language::ParseCommandText(platform::U16(text));
}

// Stores by index and advances count, so the list must fit the command's line table. An empty list
// leaves count as the default constructor set it, which is how the test for a command without
// lines gets its input.
CNamedCommand Named(std::initializer_list<const char*> lines) {
  CNamedCommand named;
  for (const char* line : lines) named.lines[named.count++] = Line(line);
  return named;
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and would not
// compile here. A failed creation is therefore recorded, but the image is still handed back.
std::unique_ptr<CBaseImage> Canvas(int w, int h, Pixel colour) {
  auto image = std::make_unique<CBaseImage>();
  EXPECT_EQ(image->CreateCanvas(w, h, colour), ImageStatus::Ok);
  return image;
}

// A picture whose every pixel differs from its mirror image.
std::unique_ptr<CBaseImage> Ramp(int w, int h) {
  auto image = Canvas(w, h, 0);
  // Red carries the column and green the row. The width must be even for the mirror promise to
  // hold: with 30 columns, x and 29 - x are never equal. Red stays within a byte up to x = 36
  // (252), and green up to y = 51 (255).
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image->Bitmap()->Set(x, y, imaging::Argb(255, x * 7, y * 5, 9));
  return image;
}

// The sizes are compared first so that memcmp reads the same length from both buffers, and so that
// 20x30 never passes for 30x20. Four bytes per pixel are compared, alpha included.
bool SameImage(const CBaseImage& a, const CBaseImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return std::memcmp(a.Bitmap()->Data(), b.Bitmap()->Data(), a.Bitmap()->PixelCount() * 4) == 0;
}

// ---- RunCommand -------------------------------------------------------------------------

TEST(RunCommand, CodesAndSizes) {
  // w and h are the size expected afterwards, also on failure, where the 40x20 canvas must keep
  // its size. A thumbnail given one side derives the other from the aspect: w=20 gives 20 * 20 /
  // 40 = 10 rows, and h=5 gives 10 columns. In these cases 101 answers a command that cannot be
  // run here, and 202 one that is known but cannot work with its parameters or picture. The space
  // in "cmd= thumb" is not trimmed, so that name is unknown.
  struct Case {
    const char* line;
    int32_t code;
    uint32_t w, h;
  } cases[] = {
      {"cmd=thumb&w=20", 0, 20, 10},
      {"cmd=Thumb&w=20", 0, 20, 10},
      {"cmd=THUMBNAIL&h=5", 0, 10, 5},
      {"cmd=rotate&angle=90", 0, 20, 40},
      {"cmd=thumb", 202, 40, 20},
      {"cmd=resize&w=0", 202, 40, 20},
      {"cmd=autocrop", 202, 40, 20},  // all background
      {"cmd=crop&x=100&y=0&w=5&h=5", 202, 40, 20},
      {"cmd=encode", 101, 40, 20},
      {"cmd=layernew&name=x", 101, 40, 20},  // layers belong to named commands
      {"cmd=layerblend&from=background&to=background", 101, 40, 20},
      {"cmd=nosuch", 101, 40, 20},
      {"w=20", 101, 40, 20},
      {"cmd= thumb&w=20", 101, 40, 20},
  };
  for (const auto& c : cases) {
    auto image = Canvas(40, 20, 0xFFFFFFFF);
    EXPECT_EQ(RunCommand(*image, Line(c.line), CRunContext{}), c.code) << c.line;
    EXPECT_EQ(image->Width(), c.w) << c.line;
    EXPECT_EQ(image->Height(), c.h) << c.line;
  }
}

TEST(RunCommand, EveryGeometryCommandIsFound) {
  for (const char* name : {"thumb", "thumbnail", "resize", "crop", "autocrop", "rotate", "flip"})
    EXPECT_NE(FindOperation(platform::U16(name)), nullptr) << name;
  // Layer commands are not in the operation table, so the named-command runner has to recognise
  // them itself.
  EXPECT_EQ(FindOperation(u"layernew"), nullptr);
  EXPECT_EQ(FindOperation(u"Thumb"), nullptr);  // the pipeline lower-cases first
}

// ---- RunNamedCommand --------------------------------------------------------------------

class NamedCommand : public ::testing::Test {
 protected:
  int32_t Run(CBaseImage& image, std::initializer_list<const char*> lines,
              const char* request = "") {
    CNamedCommand named = Named(lines);
    return RunNamedCommand(image, named, Line(request), context_);
  }
  // GoogleTest builds a new fixture object for each test, so a hook, folder or limit set here does
  // not reach the next one.
  CRunContext context_;
};

TEST_F(NamedCommand, WithoutLinesIs101) {
  auto image = Canvas(8, 8, 0xFF000000);
  EXPECT_EQ(Run(*image, {}), 101);
}

TEST_F(NamedCommand, LinesRunInOrder) {
  auto image = Canvas(300, 200, 0xFF000000);
  // The size proves the order: 300x200 turns into 200x300 and then shrinks to 100x150. Shrinking
  // first would end at about 67x100.
  EXPECT_EQ(Run(*image, {"cmd=rotate&angle=90", "cmd=thumb&w=100"}), 0);
  EXPECT_EQ(image->Width(), 100u);
  EXPECT_EQ(image->Height(), 150u);
}

TEST_F(NamedCommand, PlaceholdersComeFromTheRequest) {
  auto image = Canvas(300, 200, 0xFF000000);
  // The placeholder takes w from the request's own parameters, so the line runs as w=30 and
  // 300x200 becomes 30x20.
  EXPECT_EQ(Run(*image, {"cmd=thumb&w=<%w%>"}, "cmd=mine&w=30"), 0);
  EXPECT_EQ(image->Width(), 30u);
  EXPECT_EQ(image->Height(), 20u);
}

TEST_F(NamedCommand, AFailingLineEndsTheRun) {
  struct Case {
    // The list's backing array lives as long as the cases array, because aggregate initialisation
    // extends it, so looping over it later is valid.
    std::initializer_list<const char*> lines;
    int32_t code;
  } cases[] = {
      {{"cmd=flip&horizontal=t", "cmd=nosuch", "cmd=rotate&angle=90"}, 101},
      {{"cmd=flip&horizontal=t", "cmd=encode", "cmd=rotate&angle=90"}, 101},
      {{"cmd=flip&horizontal=t", "cmd=thumb", "cmd=rotate&angle=90"}, 202},
      {{"cmd=flip&horizontal=t", "cmd=layernew&name=background", "cmd=rotate&angle=90"}, 202},
      {{"cmd=flip&horizontal=t", "cmd=layerblend&from=x&to=background", "cmd=rotate&angle=90"},
       202},
  };
  for (const auto& c : cases) {
    auto image = Ramp(30, 20);
    auto flipped = Ramp(30, 20);
    // The reference picture is made by running the first line alone. Had the rotation also run,
    // the image would be 20x30 and the comparison would fail on size.
    ASSERT_EQ(RunCommand(*flipped, Line("cmd=flip&horizontal=t"), context_), 0);
    CNamedCommand named;
    for (const char* line : c.lines) named.lines[named.count++] = Line(line);
    EXPECT_EQ(RunNamedCommand(*image, named, CParamSet(), context_), c.code);
    // The line before the failure changed the image; the line after it never ran.
    EXPECT_TRUE(SameImage(*image, *flipped)) << *(c.lines.begin() + 1);
  }
}

TEST_F(NamedCommand, LayerNamesSelectTheTarget) {
  auto original = Ramp(30, 20);
  auto mirrored = Ramp(30, 20);
  ASSERT_EQ(RunCommand(*mirrored, Line("cmd=flip&horizontal=t"), context_), 0);
  struct Case {
    std::initializer_list<const char*> lines;
    // Tells which twin the request's image must equal at the end. A layer name that does not exist
    // falls back to the background, so the flip lands there. Flipping a copy leaves the background
    // alone until the copy is blended back, and the opaque copy then replaces it entirely. Layer
    // names match without regard to case, and layer commands trim spaces and tabs around them.
    bool background_flipped;
  } cases[] = {
      {{"cmd=flip&horizontal=t&layer=nosuch"}, true},
      {{"cmd=flip&horizontal=t&layer=BACKGROUND"}, true},
      {{"cmd=layercopy&from=background&name=top", "cmd=flip&horizontal=t&layer=top"}, false},
      {{"cmd=layercopy&from=background&name=top", "cmd=flip&horizontal=t&layer=Top"}, false},
      {{"cmd=layercopy&from=background&name=top", "cmd=flip&horizontal=t&layer=top",
        "cmd=layerblend&from=top&to=background"},
       true},
      {{"cmd=layercopy&from= BackGround &name=  Top\t", "cmd=flip&horizontal=t&layer=top",
        "cmd=layerblend&from=TOP&to=background "},
       true},
  };
  for (const auto& c : cases) {
    auto image = Ramp(30, 20);
    CNamedCommand named;
    for (const char* line : c.lines) named.lines[named.count++] = Line(line);
    ASSERT_EQ(RunNamedCommand(*image, named, CParamSet(), context_), 0) << *c.lines.begin();
    EXPECT_TRUE(SameImage(*image, c.background_flipped ? *mirrored : *original))
        << *(c.lines.end() - 1);
  }
}

TEST_F(NamedCommand, LayerCommandErrors) {
  struct Case {
    std::initializer_list<const char*> lines;
    // 202 covers a missing, blank, duplicate, reserved or unknown layer name. 211 is for layers of
    // different sizes, in either direction: the thumbnail narrows layer a from 30 to 10 columns
    // while the background stays at 30. The last two cases succeed and still change no pixel,
    // since one screens a transparent layer and the other darkens the picture with itself.
    int32_t code;
  } cases[] = {
      {{"cmd=layernew&name=a", "cmd=layernew&name=a"}, 202},
      {{"cmd=layernew&name=background"}, 202},
      {{"cmd=layernew&name= Background"}, 202},
      {{"cmd=layernew"}, 202},
      {{"cmd=layernew&name=   "}, 202},
      {{"cmd=layercopy&from=nosuch&name=b"}, 202},
      {{"cmd=layercopy&from=background"}, 202},
      {{"cmd=layercopy&name=b"}, 202},
      {{"cmd=layercopy&from=background&name=background"}, 202},
      {{"cmd=layerblend&from=background"}, 202},
      {{"cmd=layerblend&to=background"}, 202},
      {{"cmd=layerblend&from=nosuch&to=background&method=screen"}, 202},
      {{"cmd=layernew&name=a", "cmd=thumb&w=10&layer=a", "cmd=layerblend&from=a&to=background"},
       211},
      {{"cmd=layernew&name=a", "cmd=thumb&w=10&layer=a", "cmd=layerblend&from=background&to=a"},
       211},
      {{"cmd=layernew&name=a", "cmd=layerblend&from=a&to=background&method=screen"}, 0},
      {{"cmd=layerblend&from=background&to=background&method=darken"}, 0},
  };
  for (const auto& c : cases) {
    auto image = Ramp(30, 20);
    auto before = Ramp(30, 20);
    CNamedCommand named;
    for (const char* line : c.lines) named.lines[named.count++] = Line(line);
    EXPECT_EQ(RunNamedCommand(*image, named, CParamSet(), context_), c.code)
        << *(c.lines.end() - 1);
    // None of these touch the request's image.
    EXPECT_TRUE(SameImage(*image, *before)) << *(c.lines.end() - 1);
  }
}

TEST_F(NamedCommand, LayersLiveForOneRun) {
  auto image = Ramp(30, 20);
  EXPECT_EQ(Run(*image, {"cmd=layernew&name=a"}), 0);
  // The second run starts without the first run's layer, so the blend cannot find its source.
  EXPECT_EQ(Run(*image, {"cmd=layerblend&from=a&to=background"}), 202);
}

TEST_F(NamedCommand, BlendingACopyChangesTheImage) {
  auto image = Ramp(30, 20);
  EXPECT_EQ(
      Run(*image, {"cmd=layercopy&from=background&name=copy", "cmd=flip&horizontal=t&layer=copy",
                   "cmd=layerblend&from=copy&to=background&method=Difference"}),
      0);
  // |D - mirrored D| on red; green and blue match their mirror, so they go to 0.
  for (int x : {0, 7, 29}) {
    Pixel p = image->Bitmap()->At(x, 3);
    // Worked through for 30 columns: x = 0 gives |0 - 203| = 203, x = 7 gives |49 - 154| = 105,
    // and x = 29 gives 203 again. Alpha stays 255 rather than being subtracted too.
    EXPECT_EQ(p, imaging::Argb(255, std::abs(x * 7 - (29 - x) * 7), 0, 0)) << x;
  }
}

TEST_F(NamedCommand, BlurredCopyScreenedOntoTheBackground) {
  // Skips the test while no blur operation is registered, since its lines would otherwise fail as
  // unknown commands.
  if (!FindOperation(u"blur")) GTEST_SKIP() << "blur has not landed";
  auto image = Ramp(30, 20), before = Ramp(30, 20);
  // Blurring only the copy must leave the request's image bit for bit as it was. The next run has
  // to make the copy again because layers end with their run.
  EXPECT_EQ(Run(*image, {"cmd=layercopy&from=background&name=soft", "cmd=blur&layer=soft"}), 0);
  EXPECT_TRUE(SameImage(*image, *before));
  EXPECT_EQ(Run(*image, {"cmd=layercopy&from=background&name=soft", "cmd=blur&layer=soft",
                         "cmd=layerblend&from=soft&to=background&method=screen"}),
            0);
  EXPECT_FALSE(SameImage(*image, *before));
}

TEST_F(NamedCommand, NewLayerFillAndFadedCopy) {
  auto image = Canvas(10, 10, 0xFFFFFFFF);
  EXPECT_EQ(Run(*image, {"cmd=layernew&name=black&bgcolor=000000",
                         "cmd=layercopy&from=black&name=faded&a=128",
                         "cmd=layerblend&from=faded&to=background"}),
            0);
  Pixel p = image->Bitmap()->At(4, 4);
  EXPECT_EQ(imaging::A(p), 255);
  // Black at alpha 128 over white leaves 255 * (255 - 128) / 255 = 127. The tolerance of 1 allows
  // for rounding in the copy's fade and in the blend.
  EXPECT_NEAR(imaging::R(p), 127, 1);
  EXPECT_EQ(imaging::R(p), imaging::G(p));

  auto other = Canvas(10, 10, 0xFFFFFFFF);
  EXPECT_EQ(Run(*other, {"cmd=layernew&name=red&bgcolor=FF0000",
                         "cmd=layerblend&from=red&to=background&method=multiply&alpha=255"}),
            0);
  // Multiplying by white keeps the other colour, so the result is exactly the layer's red.
  EXPECT_EQ(other->Bitmap()->At(9, 9), 0xFFFF0000u);
  // The default fill is transparent: blending it changes nothing.
  auto clear = Canvas(10, 10, 0xFF123456);
  EXPECT_EQ(Run(*clear, {"cmd=layernew&name=t", "cmd=layerblend&from=t&to=background"}), 0);
  EXPECT_EQ(clear->Bitmap()->At(0, 0), 0xFF123456u);
}

TEST_F(NamedCommand, ThumbnailRuleHook) {
  int calls = 0;
  const uint32_t device_width = 240;
  context_.thumb_rule = [&](CParamSet& line) {
    ++calls;
    // Overwrites whichever spelling the line already uses. Setting w on a line that has width
    // would add a second, competing size.
    line.SetInt(line.Has(u"width") ? u"width" : u"w", device_width / 2);
    return true;
  };
  // The hook is expected once for either spelling of the thumbnail command, giving 240 / 2 = 120
  // columns, and not at all for resize, which keeps its 200.
  struct Case {
    const char* line;
    int calls;
    uint32_t width;
  } cases[] = {
      {"cmd=thumb&w=200", 1, 120},
      {"cmd=Thumbnail&width=200", 1, 120},
      {"cmd=resize&w=200", 0, 200},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto image = Canvas(400, 200, 0xFF000000);
    EXPECT_EQ(Run(*image, {c.line}), 0) << c.line;
    EXPECT_EQ(calls, c.calls) << c.line;
    EXPECT_EQ(image->Width(), c.width) << c.line;
  }
  // Without a hook the line is run as written.
  context_.thumb_rule = nullptr;
  auto image = Canvas(400, 200, 0xFF000000);
  EXPECT_EQ(Run(*image, {"cmd=thumb&w=200"}), 0);
  EXPECT_EQ(image->Width(), 200u);
}

// ---- pictures from the Images folder ----------------------------------------------------

class LayerFiles : public NamedCommand {
 protected:
  void SetUp() override {
    // Stops before anything is written: with an empty root the paths below would start at the top
    // of the file system.
    ASSERT_FALSE(root_.empty());
    images_ = root_ + "/Images";
    std::filesystem::create_directories(images_ + "/sub");
    // The same picture is also saved beside the Images folder. A name that escaped the folder
    // would thus find a loadable file, so a refusal cannot be mistaken for a file that merely
    // isn't there.
    auto red = Canvas(4, 4, 0xFFFF0000);
    for (const std::string& path :
         {images_ + "/red.png", images_ + "/sub/red.png", root_ + "/red.png"})
      ASSERT_EQ(red->SaveFile(platform::U16(path), 90, false), ImageStatus::Ok) << path;
    context_.images_folder = images_;
  }
  test::TempFolder temp_;
  // Must stay below temp_: members are initialised in declaration order, and root_ reads the
  // folder's path. images_ is filled in SetUp.
  std::string root_ = temp_.path(), images_;
};

TEST_F(LayerFiles, PicturesInsideTheFolderLoad) {
  for (const char* file : {"red.png", "sub/red.png", "./red.png"}) {
    auto image = Canvas(10, 6, 0xFF0000FF);
    std::string line = std::string("cmd=layernew&name=pic&file=") + file;
    EXPECT_EQ(Run(*image, {line.c_str(), "cmd=layerblend&from=pic&to=background"}), 0) << file;
    // The picture is 4x4 but the canvas is 10x6. Red in both opposite corners, and a blend that
    // reports no size mismatch, show that the loaded layer covers the whole background.
    EXPECT_EQ(image->Bitmap()->At(0, 0), 0xFFFF0000u) << file;
    EXPECT_EQ(image->Bitmap()->At(9, 5), 0xFFFF0000u) << file;
  }
}

TEST_F(LayerFiles, NamesLeavingTheFolderAreMissingFiles) {
  const std::string absolute = images_ + "/red.png";
  // Every name but the last points at a picture that exists or tries a form that could leave the
  // folder, and all get the same 210 as the plainly absent nosuch.png. "sub/../red.png" would
  // resolve inside the folder, yet it is refused for its parent step alone.
  for (const std::string& file :
       {std::string("../red.png"), std::string("sub/../../red.png"), std::string("sub/../red.png"),
        std::string(".."), absolute, std::string("C:red.png"), std::string("c:/red.png"),
        std::string("sub\\red.png"), std::string("\\red.png"), std::string("nosuch.png")}) {
    auto image = Canvas(10, 6, 0xFF0000FF);
    std::string line = "cmd=layernew&name=pic&file=" + file;
    EXPECT_EQ(Run(*image, {line.c_str(), "cmd=layerblend&from=pic&to=background"}), 210) << file;
    // The failed load ends the run before the blend, so the canvas keeps its blue.
    EXPECT_EQ(image->Bitmap()->At(0, 0), 0xFF0000FFu) << file;
  }
}

TEST_F(LayerFiles, PicturesAboveThePixelLimitAreRefused) {
  context_.max_source_pixels = 15;  // the picture has 16
  auto image = Canvas(10, 6, 0xFF0000FF);
  EXPECT_EQ(
      Run(*image, {"cmd=layernew&name=pic&file=red.png", "cmd=layerblend&from=pic&to=background"}),
      203);
  EXPECT_EQ(image->Bitmap()->At(0, 0), 0xFF0000FFu);
}

TEST(ImagesFolderPath, ConfinesNames) {
  struct Case {
    // A view rather than a C string, so that the last case can hold a NUL in the middle; its
    // length of 3 is given explicitly because the literal would otherwise be cut at that NUL. Two
    // dots are refused only as a whole path part: "a..b.png" and "..." pass, while "sub/.." does
    // not.
    std::u16string_view file;
    const char* path;  // empty: refused
  } cases[] = {
      {u"a.png", "/img/a.png"},
      {u"sub/a.png", "/img/sub/a.png"},
      {u"a..b.png", "/img/a..b.png"},
      {u"...", "/img/..."},
      {u"", ""},
      {u"/a.png", ""},
      {u"../a.png", ""},
      {u"sub/..", ""},
      {u"sub/../a.png", ""},
      {u"D:a.png", ""},
      {u"sub\\a.png", ""},
      {std::u16string_view(u"a\0b", 3), ""},
  };
  // Only the returned text is compared, so nothing has to exist under /img.
  for (const auto& c : cases)
    EXPECT_EQ(ImagesFolderPath("/img", c.file), c.path) << platform::ToUtf8(c.file);
  EXPECT_EQ(ImagesFolderPath("", u"a.png"), "");
}

}  // namespace
}  // namespace vt4::test
