// The working bound of one request: the pixels of the bitmaps its commands and layers make, and
// its processing time, through the pipeline and inside the long loops.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include "imaging/colour/filters.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "imaging/raster/raster.h"
#include "imaging/raster/work_bound.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "platform/text.h"

namespace vt4::test {

using imaging::CBaseImage;
using imaging::CRunContext;
using imaging::ImageStatus;
using imaging::RunCommand;
using imaging::RunNamedCommand;

namespace {

using imaging::CBitmap;
using imaging::CWorkBound;

language::CParamSet Line(const std::string& text) {
  return language::ParseCommandText(platform::U16(text));
}

int32_t RunNamed(CBaseImage& image, std::initializer_list<std::string> lines,
                 const CRunContext& context) {
  language::CNamedCommand named;
  for (const std::string& line : lines) named.lines[named.count++] = Line(line);
  return RunNamedCommand(image, named, language::CParamSet(), context);
}

CBaseImage* Gradient(CBaseImage* image, int w, int h) {
  EXPECT_EQ(image->CreateCanvas(w, h, 0xFF204060), ImageStatus::Ok);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image->Bitmap()->Set(x, y, imaging::Argb(255, x & 255, y & 255, (x + y) & 255));
  return image;
}

// A bound whose time is already up.
std::unique_ptr<CWorkBound> Expired() {
  auto bound = std::make_unique<CWorkBound>(0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return bound;
}

TEST(WorkBound, BitmapsAreChargedWhileTheyLiveAndOnlyInsideAScope) {
  CWorkBound bound(1000, 0);
  {
    CWorkBound::CScope scope(&bound);
    auto a = CBitmap::Create(20, 20);  // 400
    auto b = CBitmap::Create(20, 30);  // 600: 1000 in all
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bound.Ledger()->Used(), 1000);
    EXPECT_EQ(CBitmap::Create(1, 1), nullptr);  // one more pixel is refused
    EXPECT_EQ(bound.Stopped(), CWorkBound::Stop::kPixels);
    a.reset();
    EXPECT_EQ(bound.Ledger()->Used(), 600);
    EXPECT_NE(CBitmap::Create(20, 20), nullptr);  // made and freed again
  }
  EXPECT_EQ(bound.Ledger()->Used(), 0);
  EXPECT_EQ(bound.Ledger()->Peak(), 1000);
  EXPECT_EQ(CWorkBound::Current(), nullptr);
  EXPECT_NE(CBitmap::Create(100, 100), nullptr);  // outside the scope nothing is charged
  EXPECT_EQ(bound.Ledger()->Used(), 0);
}

TEST(WorkBound, ABitmapOutlivingItsBoundGivesItsPixelsBackSafely) {
  std::unique_ptr<CBitmap> kept;
  std::weak_ptr<imaging::CPixelLedger> ledger;
  {
    CWorkBound bound(100, 0);
    ledger = bound.Ledger();
    CWorkBound::CScope scope(&bound);
    kept = CBitmap::Create(5, 5);
  }
  EXPECT_FALSE(ledger.expired());  // the bitmap keeps its ledger
  kept.reset();
  EXPECT_TRUE(ledger.expired());
}

// The source is decoded outside the bound; what the commands make is charged against it.
struct BudgetCase {
  const char* what;
  int width, height;
  int64_t budget;
  std::vector<std::string> lines;
  int32_t code;
  size_t lines_done;  // how many lines ran to completion before the refusal
};

class PixelBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PixelBudget, RefusesTheLineThatWouldPassIt) {
  const BudgetCase& c = GetParam();
  CBaseImage image;
  Gradient(&image, c.width, c.height);
  CWorkBound bound(c.budget, 0);
  CRunContext context;
  context.max_resize_width = context.max_resize_height = 4096;
  context.bound = &bound;
  // One line at a time, so the line that was refused is known.
  size_t done = 0;
  int32_t code = 0;
  for (const std::string& line : c.lines) {
    code = RunCommand(image, Line(line), context);
    if (code != 0) break;
    ++done;
  }
  EXPECT_EQ(code, c.code) << c.what;
  EXPECT_EQ(done, c.lines_done) << c.what;
  EXPECT_LE(bound.Ledger()->Peak(), c.budget) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PixelBudget,
    ::testing::Values(
        // 256 x 256 = 65,536; each 33-degree turn makes a picture about 1.9 times larger.
        BudgetCase{"resize then rotations",
                   64,
                   64,
                   600000,
                   {"cmd=resize&w=256&h=256", "cmd=rotate&angle=33", "cmd=rotate&angle=33",
                    "cmd=rotate&angle=33", "cmd=rotate&angle=33", "cmd=rotate&angle=33",
                    "cmd=rotate&angle=33", "cmd=rotate&angle=33", "cmd=rotate&angle=33"},
                   203,
                   3},
        BudgetCase{"a quarter turn holds its copy and its result",
                   100,
                   100,
                   20000,
                   {"cmd=rotate&angle=90"},
                   0,
                   1},
        BudgetCase{
            "a quarter turn over the budget", 100, 100, 19999, {"cmd=rotate&angle=90"}, 203, 0},
        BudgetCase{"in-place colour work is free",
                   100,
                   100,
                   1,
                   {"cmd=gray", "cmd=negative", "cmd=adjust&contrast=20"},
                   0,
                   3}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(PixelBudget, LayersCountTowardsTheBudget) {
  CBaseImage image;
  Gradient(&image, 100, 100);  // each layer: 10,000
  CWorkBound bound(35000, 0);
  CRunContext context;
  context.bound = &bound;
  std::initializer_list<std::string> lines = {"cmd=layernew&name=a", "cmd=layernew&name=b",
                                              "cmd=layernew&name=c", "cmd=layernew&name=d",
                                              "cmd=layerblend&from=a&to=background"};
  EXPECT_EQ(RunNamed(image, lines, context), 203);
  EXPECT_EQ(bound.Stopped(), CWorkBound::Stop::kPixels);
  EXPECT_EQ(bound.Ledger()->Used(), 0);  // the layers went with the run
  EXPECT_EQ(bound.Ledger()->Peak(), 30000);
  // Without a bound the same lines run.
  CRunContext unbounded;
  EXPECT_EQ(RunNamed(image, lines, unbounded), 0);
}

TEST(TimeLimit, IsCheckedBetweenLines) {
  CBaseImage image;
  Gradient(&image, 10, 10);
  auto bound = Expired();
  CRunContext context;
  context.bound = bound.get();
  EXPECT_EQ(RunCommand(image, Line("cmd=gray"), context), 209);
  EXPECT_EQ(RunNamed(image, {"cmd=gray", "cmd=negative"}, context), 209);
  EXPECT_EQ(bound->Stopped(), CWorkBound::Stop::kTime);
}

// Each long loop stops at its first check once the time is up, before it writes a row.
TEST(TimeLimit, TheLongLoopsStopInside) {
  struct Case {
    const char* what;
    std::function<ImageStatus(CBitmap&)> run;
  } cases[] = {
      {"oil paint", [](CBitmap& b) { return imaging::OilPaint(b, 8); }},
      {"blur", [](CBitmap& b) { return imaging::GaussianBlur(b, 5, 5); }},
      {"resample",
       [](CBitmap& b) {
         std::unique_ptr<CBitmap> out;
         return imaging::Resample(b, 50, 50, 7, &out);
       }},
      {"parallelogram",
       [](CBitmap& b) {
         auto copy = b.Clone();
         return imaging::DrawParallelogram(b, *copy, {10, 0}, {80, 10}, {0, 70}, {});
       }},
  };
  for (const Case& c : cases) {
    CBaseImage image;
    Gradient(&image, 80, 80);
    auto before = image.Bitmap()->Clone();
    auto bound = Expired();
    ImageStatus st;
    {
      CWorkBound::CScope scope(bound.get());
      st = c.run(*image.Bitmap());
    }
    EXPECT_EQ(st, ImageStatus::Aborted) << c.what;
    EXPECT_EQ(std::memcmp(before->Data(), image.Bitmap()->Data(), 80 * 80 * 4), 0) << c.what;
    // The same work without a bound completes.
    EXPECT_EQ(c.run(*image.Bitmap()), ImageStatus::Ok) << c.what;
  }
}

}  // namespace
}  // namespace vt4::test
