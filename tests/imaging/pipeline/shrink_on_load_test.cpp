// Shrink-on-load: a JPEG decoded reduced for a first thumbnail or resize gives the full
// decode's size and metadata, nearly its pixels, and is never used where it would change what
// a chain makes.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"
#include "tests/common/jpeg_writer.h"

namespace vt4::test {

using imaging::CBaseImage;
using imaging::CChainStep;
using imaging::CRunContext;
using imaging::DecodeHint;
using imaging::FirstPixelLine;
using imaging::ImageStatus;
using imaging::PropertyItem;
using imaging::RunCommand;
using imaging::RunNamedCommand;
using imaging::ShrinkHint;
using imaging::ShrinkPlanner;
using imaging::WireCode;

namespace {

using language::CNamedCommand;
using language::CParamSet;

CParamSet Line(const std::string& text) { return language::ParseCommandText(platform::U16(text)); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A photo of our own making (sky, sun, hills, grain), as the benchmarks use.
std::string Photo(int w, int h, int quality) {
  static test::TempFolder folder;
  const std::string path = folder.path() + "/photo_" + std::to_string(w) + "x" + std::to_string(h) +
                           "_" + std::to_string(quality) + ".jpg";
  const std::string cmd = std::string(VT4_BINARY_DIR "/tools/mksample ") + path + " " +
                          std::to_string(w) + " " + std::to_string(h) + " " +
                          std::to_string(quality);
  if (std::system(cmd.c_str()) != 0) return {};
  return ReadAll(path);
}

// The same picture written as a progressive JPEG.
std::string Progressive(const std::string& baseline) {
  CBaseImage image;
  if (image.LoadMemory(baseline.data(), baseline.size()) != ImageStatus::Ok) return {};
  const imaging::CBitmap& bmp = *image.Bitmap();
  const std::vector<uint8_t> bytes = vt4::test::WriteJpeg(
      bmp.Width(), bmp.Height(), 4, JCS_EXT_BGRX,
      [&](int y) { return reinterpret_cast<const uint8_t*>(bmp.Row(y)); },
      [](jpeg_compress_struct* c) {
        jpeg_set_quality(c, 90, TRUE);
        jpeg_simple_progression(c);
      });
  return std::string(bytes.begin(), bytes.end());
}

// Colour PSNR of two bitmaps of one size (alpha left out), in dB; 99 for identical ones.
double Psnr(const CBaseImage& a, const CBaseImage& b) {
  double sum = 0;
  const size_t n = a.Bitmap()->PixelCount();
  const uint32_t* pa = a.Bitmap()->Data();
  const uint32_t* pb = b.Bitmap()->Data();
  for (size_t i = 0; i < n; ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      const double d = static_cast<double>((pa[i] >> shift) & 0xFF) - ((pb[i] >> shift) & 0xFF);
      sum += d * d;
    }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * n)));
}

bool Same(const CBaseImage& a, const CBaseImage& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Bitmap()->Data(), b.Bitmap()->Data(), a.Bitmap()->PixelCount() * 4) == 0;
}

// A chain as the handlers run it: built-in lines one after another, or one named command.
struct Chain {
  std::vector<std::string> lines;
  bool named = false;
};

struct Rendered {
  CBaseImage image;
  bool reduced = false;  // the source came reduced from the decoder
  int32_t code = -1;
};

void Render(const std::string& bytes, const Chain& chain, bool shrink, Rendered* r) {
  CRunContext context;
  std::vector<CParamSet> lines;
  for (const std::string& l : chain.lines) lines.push_back(Line(l));
  CNamedCommand named;
  for (const CParamSet& l : lines) named.lines[named.count++] = l;
  const CParamSet request;
  std::vector<CChainStep> steps;
  if (chain.named)
    steps.push_back({&named, &request});
  else
    for (const CParamSet& l : lines) steps.push_back({nullptr, &l});
  if (shrink) r->image.SetHintPlanner(ShrinkPlanner(steps, context));
  ASSERT_EQ(r->image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  r->reduced = r->image.Reduced();
  r->code = chain.named ? RunNamedCommand(r->image, named, request, context) : 0;
  for (size_t i = 0; !chain.named && i < lines.size() && r->code == 0; ++i)
    r->code = RunCommand(r->image, lines[i], context);
}

class ShrinkOnLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { photo_ = new std::string(Photo(4000, 3000, 90)); }
  static void TearDownTestSuite() { delete photo_; }
  static std::string* photo_;
};
std::string* ShrinkOnLoad::photo_ = nullptr;

TEST_F(ShrinkOnLoad, HintIsTwiceWhatTheFirstLineDraws) {
  struct Case {
    const char* line;
    int min_w, min_h;  // 0, 0: full size
  } cases[] = {
      {"cmd=thumb&w=200", 400, 300},
      {"cmd=thumbnail&h=150", 400, 300},
      {"cmd=THUMB&W=200&h=200", 400, 400},           // distorting: both sides as given
      {"cmd=thumb&w=200&h=200&fit=true", 400, 300},  // the picture's part of the box
      {"cmd=resize&w=640", 1280, 960},
      {"cmd=resize&width=640&w=10", 1280, 960},  // the long name wins, as in the command
      {"cmd=thumb&w=9000", 4096, 3072},          // clamped to MaxResizeWidth first
      {"cmd=thumb&w=200&itpmode=6", 400, 300},
      {"cmd=resize&w=640&itpmode=7", 1280, 960},
      // Modes that sample rather than average, sizes from the bitmap at hand, no size: none.
      {"cmd=thumb&w=200&itpmode=3", 0, 0},
      {"cmd=thumb&w=200&itpmode=5", 0, 0},
      {"cmd=resize&w=640&itpmode=0", 0, 0},
      {"cmd=thumb&s=10", 0, 0},
      {"cmd=resize&w=640&scale=20", 0, 0},
      {"cmd=thumb", 0, 0},
      {"cmd=thumb&w=-5", 0, 0},
      {"cmd=crop&w=200&h=200", 0, 0},
  };
  CRunContext context;
  for (const Case& c : cases) {
    const DecodeHint hint = ShrinkHint(Line(c.line), context, 4000, 3000);
    EXPECT_EQ(hint.min_width, c.min_w) << c.line;
    EXPECT_EQ(hint.min_height, c.min_h) << c.line;
  }
  // A fit sizes its part from the bitmap's aspect, so only a scale dividing both sides will do.
  EXPECT_TRUE(ShrinkHint(Line("cmd=thumb&w=120&h=90&fit=true"), context, 2000, 1500).exact_aspect);
  EXPECT_FALSE(ShrinkHint(Line("cmd=thumb&w=120&h=90"), context, 2000, 1500).exact_aspect);
  // A tall source: the aspect's height is the one that binds.
  const DecodeHint tall = ShrinkHint(Line("cmd=resize&w=100"), context, 1000, 8000);
  EXPECT_EQ(tall.min_width, 200);
  EXPECT_EQ(tall.min_height, 1600);
  // The height that follows the aspect would pass MaxResizeHeight and could not be pinned.
  const DecodeHint over = ShrinkHint(Line("cmd=resize&w=400"), context, 1000, 8000);
  EXPECT_EQ(over.min_width, 0);
  EXPECT_EQ(over.min_height, 0);
}

TEST_F(ShrinkOnLoad, FirstPixelLineSkipsRunsThatTouchNothing) {
  CRunContext context;
  const CParamSet unknown = Line("cmd=nosuchcommand&w=10");
  const CParamSet crop = Line("cmd=crop&w=100&h=100");
  const CParamSet thumb = Line("cmd=thumb&w=120");
  CNamedCommand empty;
  CNamedCommand layered;
  layered.lines[layered.count++] = Line("cmd=layernew&name=a");
  layered.lines[layered.count++] = Line("cmd=thumb&w=50");
  CNamedCommand ruled;
  ruled.lines[ruled.count++] = Line("cmd=thumb&w=300");
  context.thumb_rule = [](CParamSet& line) {
    line.SetInt(u"w", 77);
    return true;
  };
  struct Case {
    const char* what;
    std::vector<CChainStep> steps;
    const char* first;  // null: none
  } cases[] = {
      {"unknown default, then the request", {{nullptr, &unknown}, {nullptr, &thumb}}, "thumb"},
      {"named default without lines", {{&empty, &unknown}, {nullptr, &thumb}}, "thumb"},
      {"a crop first", {{nullptr, &crop}, {nullptr, &thumb}}, "crop"},
      {"a layer command first", {{&layered, &unknown}}, "layernew"},
      {"no step", {{nullptr, nullptr}}, nullptr},
  };
  for (const Case& c : cases) {
    CParamSet line;
    const bool found = FirstPixelLine(c.steps, context, &line);
    ASSERT_EQ(found, c.first != nullptr) << c.what;
    if (found) EXPECT_EQ(platform::ToUtf8(line.GetLowerString(u"cmd")), c.first) << c.what;
  }
  // A named thumb line takes the device's size before its hint is made.
  const CParamSet request;
  const CChainStep step{&ruled, &request};
  CParamSet line;
  ASSERT_TRUE(FirstPixelLine({&step, 1}, context, &line));
  EXPECT_EQ(line.GetIntAlias(u"width", u"w", 0), 77);
}

// The shortcut is taken where it cannot change the result's size, and nowhere that a line
// before the thumbnail would see the reduced source: those give the full decode's pixels.
TEST_F(ShrinkOnLoad, ChainsGiveTheFullDecodeSizeAndOnlyFirstThumbsAreReduced) {
  ASSERT_FALSE(photo_->empty());
  struct Case {
    const char* what;
    Chain chain;
    bool reduced;
  } cases[] = {
      {"thumb", {{"cmd=thumb&w=200"}}, true},
      {"thumb, one side odd", {{"cmd=thumb&w=201"}}, true},
      {"thumb fitted into a box", {{"cmd=thumb&w=120&h=120&fit=true&bgcolor=#FF0000"}}, true},
      {"thumbnail by height", {{"cmd=thumbnail&h=97"}}, true},
      {"resize", {{"cmd=resize&w=640"}}, true},
      {"resize distorting", {{"cmd=resize&w=300&h=100"}}, true},
      {"thumb then crop", {{"cmd=thumb&w=300", "cmd=crop&x=10&y=10&w=100&h=80"}}, true},
      {"named: thumb, then layers on the thumb",
       {{"cmd=thumb&w=240", "cmd=layercopy&from=background&name=c",
         "cmd=layerblend&method=screen&from=c&to=background"},
        true},
       true},
      {"crop then thumb", {{"cmd=crop&x=100&y=50&w=1500&h=1000", "cmd=thumb&w=200"}}, false},
      {"autocrop then thumb", {{"cmd=autocrop&bgcolor=#000000", "cmd=thumb&w=200"}}, false},
      {"rotate then thumb", {{"cmd=rotate&angle=90", "cmd=thumb&w=200"}}, false},
      {"flip then thumb", {{"cmd=flip&horizontal=true", "cmd=thumb&w=200"}}, false},
      {"named: layer then thumb",
       {{"cmd=layernew&name=top&bgcolor=#80FF0000",
         "cmd=layerblend&method=normal&from=top&to=background", "cmd=thumb&w=200"},
        true},
       false},
      {"thumb by scale", {{"cmd=thumb&s=5"}}, false},
      {"thumb sampling (bilinear)", {{"cmd=thumb&w=200&itpmode=3"}}, false},
  };
  for (const Case& c : cases) {
    Rendered shrunk, full;
    Render(*photo_, c.chain, true, &shrunk);
    Render(*photo_, c.chain, false, &full);
    ASSERT_EQ(full.code, 0) << c.what;
    EXPECT_EQ(shrunk.code, 0) << c.what;
    EXPECT_EQ(shrunk.reduced, c.reduced) << c.what;
    EXPECT_EQ(shrunk.image.Width(), full.image.Width()) << c.what;
    EXPECT_EQ(shrunk.image.Height(), full.image.Height()) << c.what;
    if (shrunk.image.Width() != full.image.Width() || shrunk.image.Height() != full.image.Height())
      continue;
    if (c.reduced)
      EXPECT_GE(Psnr(shrunk.image, full.image), 40.0) << c.what;
    else
      EXPECT_TRUE(Same(shrunk.image, full.image)) << c.what;
  }
}

// A minimal EXIF block: orientation 6 (turned clockwise) and a description.
std::vector<uint8_t> ExifWithOrientation() {
  std::vector<uint8_t> e = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](int v) {
    e.push_back(static_cast<uint8_t>(v));
    e.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u16(2);
  u16(0x010E), u16(2), u32(8), u32(8 + 2 + 2 * 12 + 4);  // ImageDescription, ASCII, at the end
  u16(0x0112), u16(3), u32(1), u16(6), u16(0);           // Orientation, SHORT, 6
  u32(0);
  for (char ch : std::string("shrunk!")) e.push_back(static_cast<uint8_t>(ch));
  e.push_back(0);
  return e;
}

TEST_F(ShrinkOnLoad, MetadataAndOrientationSurviveTheShortcut) {
  CBaseImage source;
  ASSERT_EQ(source.LoadMemory(photo_->data(), photo_->size()), ImageStatus::Ok);
  const std::vector<uint8_t> exif = ExifWithOrientation();
  platform::CByteStream tagged;
  ASSERT_EQ(imaging::EncodeJpeg(*source.Bitmap(), 90, exif, &tagged), ImageStatus::Ok);
  const std::string bytes(reinterpret_cast<const char*>(tagged.Data()), tagged.Size());

  Rendered shrunk;
  Render(bytes, {{"cmd=thumb&w=160"}}, true, &shrunk);
  ASSERT_TRUE(shrunk.reduced);
  ASSERT_EQ(shrunk.code, 0);
  EXPECT_EQ(shrunk.image.SourceWidth(), 4000u);
  EXPECT_EQ(shrunk.image.SourceHeight(), 3000u);
  EXPECT_EQ(shrunk.image.ExifBlock(), exif);
  bool orientation = false;
  for (const PropertyItem& item : shrunk.image.Properties())
    if (item.id == 0x0112) orientation = item.value.size() >= 2 && item.value[0] == 6;
  EXPECT_TRUE(orientation);

  // Saved with keep-metadata, the result carries the block as the source stored it.
  platform::CByteStream out;
  ASSERT_EQ(shrunk.image.SaveStream(u"jpg", 90, true, &out), ImageStatus::Ok);
  CBaseImage reread;
  ASSERT_EQ(reread.LoadMemory(out.Data(), out.Size()), ImageStatus::Ok);
  EXPECT_EQ(reread.ExifBlock(), exif);
  EXPECT_EQ(reread.Width(), 160u);
  EXPECT_EQ(reread.Height(), 120u);
}

TEST_F(ShrinkOnLoad, PngThumbIsUnchanged) {
  CBaseImage source;
  ASSERT_EQ(source.LoadMemory(photo_->data(), photo_->size()), ImageStatus::Ok);
  platform::CByteStream png;
  ASSERT_EQ(source.SaveStream(u"png", 0, false, &png), ImageStatus::Ok);
  const std::string bytes(reinterpret_cast<const char*>(png.Data()), png.Size());
  Rendered shrunk, full;
  Render(bytes, {{"cmd=thumb&w=200"}}, true, &shrunk);
  Render(bytes, {{"cmd=thumb&w=200"}}, false, &full);
  EXPECT_FALSE(shrunk.reduced);
  EXPECT_TRUE(Same(shrunk.image, full.image));
}

// A failing first thumbnail leaves the reduced bitmap; a line that would see it is refused
// rather than answered with a different picture.
TEST_F(ShrinkOnLoad, ReducedBitmapIsNeverGivenToAnotherLine) {
  CBaseImage image;
  const CParamSet thumb = Line("cmd=thumb&w=200");
  const CChainStep step{nullptr, &thumb};
  CRunContext context;
  image.SetHintPlanner(ShrinkPlanner({&step, 1}, context));
  ASSERT_EQ(image.LoadMemory(photo_->data(), photo_->size()), ImageStatus::Ok);
  ASSERT_TRUE(image.Reduced());
  EXPECT_EQ(RunCommand(image, Line("cmd=negative"), context), WireCode(ImageStatus::WrongState));
  EXPECT_EQ(RunCommand(image, thumb, context), 0);
  EXPECT_FALSE(image.Reduced());
  EXPECT_EQ(image.Width(), 200u);
}

// The figures of the quality report: every photo and command, with the DCT scale used.
TEST_F(ShrinkOnLoad, PsnrAgainstFullDecodeOnBenchmarkPhotos) {
  struct PhotoCase {
    const char* name;
    std::string bytes;
  };
  std::vector<PhotoCase> photos;
  photos.push_back({"4000x3000 q90", *photo_});
  photos.push_back({"4000x3000 q75", Photo(4000, 3000, 75)});
  photos.push_back({"3000x4000 q90", Photo(3000, 4000, 90)});
  photos.push_back({"6000x4000 q90", Photo(6000, 4000, 90)});
  photos.push_back({"1600x1200 q90", Photo(1600, 1200, 90)});
  photos.push_back({"4000x3000 progressive", Progressive(*photo_)});
  const char* commands[] = {
      "cmd=thumb&w=200",  "cmd=thumb&w=120&h=90&fit=true", "cmd=thumbnail&h=100&itpmode=6",
      "cmd=resize&w=640", "cmd=resize&w=1024&h=768",       "cmd=thumb&w=400",
  };
  std::printf("%-24s %-32s %6s %6s\n", "photo", "command", "scale", "PSNR");
  for (const PhotoCase& p : photos) {
    ASSERT_FALSE(p.bytes.empty()) << p.name;
    for (const char* command : commands) {
      Rendered shrunk, full;
      Render(p.bytes, {{command}}, true, &shrunk);
      Render(p.bytes, {{command}}, false, &full);
      ASSERT_EQ(shrunk.code, 0);
      ASSERT_EQ(full.code, 0);
      ASSERT_EQ(shrunk.image.Width(), full.image.Width()) << p.name << " " << command;
      ASSERT_EQ(shrunk.image.Height(), full.image.Height()) << p.name << " " << command;
      const double psnr = Psnr(shrunk.image, full.image);
      CBaseImage probe;
      CParamSet line = Line(command);
      const CChainStep step{nullptr, &line};
      probe.SetHintPlanner(ShrinkPlanner({&step, 1}, CRunContext{}));
      ASSERT_EQ(probe.LoadMemory(p.bytes.data(), p.bytes.size()), ImageStatus::Ok);
      std::printf("%-24s %-32s    1/%d %6.2f\n", p.name, command,
                  static_cast<int>(probe.SourceWidth() / probe.Width()), psnr);
      EXPECT_GE(psnr, 40.0) << p.name << " " << command;
    }
  }
}

// Every geometry mode on sizes that 1/8 does not divide (libjpeg rounds the scaled side up, so
// the reduced bitmap's aspect drifts from the source's): the full decode's size, always, and
// its pixels to 40 dB.
TEST_F(ShrinkOnLoad, EveryModeKeepsTheFullDecodeGeometry) {
  struct PhotoCase {
    const char* name;
    std::string bytes;
  };
  std::vector<PhotoCase> photos;
  photos.push_back({"4001x2999", Photo(4001, 2999, 90)});
  photos.push_back({"2999x4001", Photo(2999, 4001, 90)});
  photos.push_back({"2000x1500", Photo(2000, 1500, 90)});
  photos.push_back({"4000x3000", *photo_});
  photos.push_back({"1x3000", Photo(1, 3000, 90)});
  photos.push_back({"3000x1", Photo(3000, 1, 90)});
  const char* modes[] = {
      "cmd=thumb&w=120",
      "cmd=thumb&w=121",
      "cmd=thumbnail&h=90",
      "cmd=thumb&w=120&h=90",
      "cmd=thumb&w=120&h=90&fit=true",
      "cmd=thumb&w=90&h=120&fit=true",
      "cmd=thumb&w=97&h=61&fit=true&bgcolor=#FF0000",
      "cmd=thumb&w=200&h=200&fit=true&itpmode=6",
      "cmd=thumb&w=9000&noenlarge=true",
      "cmd=thumb&h=9000&noenlarge=true",
      "cmd=thumb&w=150&noenlarge=true",
      "cmd=thumb&s=7",
      "cmd=resize&w=333",
      "cmd=resize&h=250",
      "cmd=resize&w=300&h=100",
      "cmd=resize&w=301&itpmode=6",
      "cmd=resize&w=640&scale=15",
  };
  std::printf("%-46s %8s %8s  (PSNR dB against the full decode)\n", "mode", "min", "median");
  for (const char* mode : modes) {
    std::vector<double> figures;
    for (const PhotoCase& p : photos) {
      ASSERT_FALSE(p.bytes.empty()) << p.name;
      Rendered shrunk, full;
      Render(p.bytes, {{mode}}, true, &shrunk);
      Render(p.bytes, {{mode}}, false, &full);
      EXPECT_EQ(shrunk.code, full.code) << p.name << " " << mode;
      if (full.code != 0) continue;  // a 1-pixel side may have no thumbnail at all
      ASSERT_EQ(shrunk.image.Width(), full.image.Width()) << p.name << " " << mode;
      ASSERT_EQ(shrunk.image.Height(), full.image.Height()) << p.name << " " << mode;
      const double psnr = Psnr(shrunk.image, full.image);
      EXPECT_GE(psnr, 40.0) << p.name << " " << mode << (shrunk.reduced ? " (reduced)" : "");
      figures.push_back(psnr);
    }
    if (figures.empty()) continue;
    std::sort(figures.begin(), figures.end());
    std::printf("%-46s %8.2f %8.2f\n", mode, figures.front(), figures[figures.size() / 2]);
  }
}

}  // namespace
}  // namespace vt4::test
