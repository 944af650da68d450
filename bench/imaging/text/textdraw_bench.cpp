// Text, frames and merge on a 1920 x 1080 picture, with the committed sample frames and logo.
#include <benchmark/benchmark.h>

#include <string>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/text/text_draw.h"
#include "platform/text.h"

namespace {

using namespace vt4::imaging;

// A busy full-HD picture, so compositing cannot take shortcuts over flat colour.
std::unique_ptr<CBaseImage> Picture() {
  // Red grows with x, green with y, and blue is the low byte of x ^ y, so neighbouring pixels
  // differ. At (960, 540) red and green are both 127 and blue is 476 & 0xFF = 220, giving
  // 0xFF7F7FDC. Without the mask, x ^ y could pass 255 and spill into green.
  auto image = std::make_unique<CBaseImage>();
  image->CreateCanvas(1920, 1080, 0xFF000000);
  vt4::imaging::CBitmap& b = *image->Bitmap();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      b.Row(y)[x] =
          0xFF000000u | ((x * 255 / 1920) << 16) | ((y * 255 / 1080) << 8) | ((x ^ y) & 0xFF);
  return image;
}

CRunContext Context() {
  CRunContext c;
  c.frame_folder = VT4_SAMPLES_DIR "/frames";
  c.images_folder = VT4_SAMPLES_DIR "/images";
  return c;
}

// Linear search by exact, case-sensitive comparison, which is why RunCommand looks up the value
// from GetLowerString. The result points into the table, so the table's storage must outlive it;
// an unknown name gives nullptr.
const COperation* Find(std::span<const COperation> table, std::u16string_view name) {
  for (const COperation& op : table)
    if (op.name == name) return &op;
  return nullptr;
}

// One command, over and over, on the same picture (each result keeps the picture's size).
void RunCommand(benchmark::State& state, std::span<const COperation> table, const char* command) {
  auto image = Picture();
  const CRunContext context = Context();
  const vt4::language::CParamSet params =
      vt4::language::ParseCommandText(vt4::platform::U16(command));
  const COperation* op = Find(table, params.GetLowerString(u"cmd"));
  if (!op) {
    state.SkipWithError("no such operation");
    return;
  }
  // One untimed run first: a missing sample would otherwise have the loop time the error path. It
  // also keeps first-use costs out of the figures.
  if (op->run(*image, params, context) != ImageStatus::Ok) {
    state.SkipWithError("the command failed (samples missing?)");
    return;
  }
  // The picture is not rebuilt between passes, so its set-up stays out of the time and a pass
  // starts from what the earlier ones left in it. DoNotOptimize keeps the returned status in use.
  for (auto _ : state) {
    benchmark::DoNotOptimize(op->run(*image, params, context));
  }
}

// 40 characters at 24 points.
#define LINE \
  "&x=100&y=500&fontsize=24&color=#E0FFFFFF&text=The+quick+brown+fox+jumps+over+a+lazy+do"

// LINE is joined to the command by literal concatenation, hence its leading "&". The four
// benchmarks that use it differ only in the hint value, so a gap between their times comes from
// that value.
void BM_TextLine24pt_Hint5(benchmark::State& s) {
  RunCommand(s, TextOperations(), "cmd=text&hint=5" LINE);
}
void BM_TextLine24pt_Hint4(benchmark::State& s) {
  RunCommand(s, TextOperations(), "cmd=text&hint=4" LINE);
}
void BM_TextLine24pt_Hint1(benchmark::State& s) {
  RunCommand(s, TextOperations(), "cmd=text&hint=1" LINE);
}
void BM_TextLine24pt_Outline(benchmark::State& s) {
  RunCommand(s, TextOperations(), "cmd=text&hint=0" LINE);
}
// The text is percent-encoded UTF-8, three bytes to a syllable: ten syllables and two spaces. That
// is 12 characters against 40 in LINE, so compare times per character. The literal breaks inside
// an escape, and concatenation joins it again.
void BM_TextLine24pt_Hangul(benchmark::State& s) {
  RunCommand(s, TextOperations(),
             "cmd=text&utf8=true&x=100&y=500&fontsize=24&text="
             "%ED%95%9C%EA%B8%80+%ED%85%8C%EC%8A%A4%ED%8A%B8+%EB%AC%B8%EC%9E%A5%EC%9E%85%EB%8B%88%"
             "EB%8B%A4");
}
// The width of 600 with wrap=true makes line breaking part of the measured work, which the
// single-line benchmarks leave out.
void BM_TextParagraphWrapped(benchmark::State& s) {
  RunCommand(
      s, TextOperations(),
      "cmd=text&x=100&y=100&w=600&wrap=true&fontsize=14&color=#000000&text="
      "Lorem+ipsum+dolor+sit+amet+consectetur+adipiscing+elit+sed+do+eiusmod+tempor+incididunt"
      "+ut+labore+et+dolore+magna+aliqua+Ut+enim+ad+minim+veniam+quis+nostrud+exercitation");
}
void BM_FramePieces1080p(benchmark::State& s) {
  RunCommand(s, FrameOperations(), "cmd=frame&name=classic");
}
void BM_FrameStrip1080p(benchmark::State& s) {
  RunCommand(s, FrameOperations(), "cmd=frame&name=snapshot");
}
void BM_MergeLogo(benchmark::State& s) {
  RunCommand(s, FrameOperations(), "cmd=merge&file=logo.png&align=right&valign=bottom&alpha=180");
}
void BM_MergeFit1080p(benchmark::State& s) {
  RunCommand(s, FrameOperations(), "cmd=merge&file=logo.png&fit=true&alpha=60");
}

BENCHMARK(BM_TextLine24pt_Hint5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextLine24pt_Hint4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextLine24pt_Hint1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextLine24pt_Outline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextLine24pt_Hangul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextParagraphWrapped)->Unit(benchmark::kMicrosecond);
// The unit changes only how the time is printed, not how many iterations run.
BENCHMARK(BM_FramePieces1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameStrip1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLogo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeFit1080p)->Unit(benchmark::kMillisecond);

}  // namespace
