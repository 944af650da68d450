// Blend modes (megapixels per second, per mode) and the geometry commands on a 1920 x 1080
// picture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "language/param_set.h"
#include "imaging/geometry/blend.h"
#include "imaging/geometry/geometry.h"
#include "imaging/image.h"
#include "platform/text.h"

namespace {

using vt4::imaging::BlendMode;
using vt4::imaging::CBitmap;

// Generated pictures of one fixed size feed two groups of benchmarks: blending an upper layer into
// a lower one, and running a geometry command from its parameter text. Both restore their input
// with the timer paused, because the operations change it. SetRate then turns the iteration count
// into a rate over the input pixels, whatever size the result has.
constexpr int kW = 1920, kH = 1080;

// Smooth gradients with a little hash noise, like a photo; |alpha| < 0 gives varying alpha.
std::unique_ptr<CBitmap> Picture(uint32_t seed, int alpha) {
  auto b = CBitmap::Create(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // The noise depends only on x, y and the seed, so equal seeds give identical pictures. The
      // unsigned arithmetic wraps by design of the hash.
      uint32_t n = (x * 73856093u) ^ (y * 19349663u) ^ seed;
      n = (n ^ (n >> 13)) * 0x5bd1e995u;
      // The top seven bits give 0 to 127, so varying alpha runs from 64 to 191 and is never fully
      // clear or opaque.
      int a = alpha >= 0 ? alpha : static_cast<int>(64 + (n >> 25));
      // Each channel takes its own four bits of the hash. The mask wraps instead of clamping: at
      // the right edge 254 + 15 = 269 becomes 13.
      b->Set(x, y,
             vt4::imaging::Argb(a, (x * 255 / kW + (n & 15)) & 255,
                                (y * 255 / kH + ((n >> 4) & 15)) & 255,
                                ((x + y) / 12 + ((n >> 8) & 15)) & 255));
    }
  return b;
}

std::unique_ptr<vt4::imaging::CBaseImage> Image(uint32_t seed, int alpha) {
  auto image = std::make_unique<vt4::imaging::CBaseImage>();
  image->ReplaceBitmap(Picture(seed, alpha));
  return image;
}

// Call it after the timing loop, when state.iterations() is the number of iterations run. kIsRate
// divides the total by the measured time.
void SetRate(benchmark::State& state, int64_t pixels) {
  state.counters["Mpx/s"] = benchmark::Counter(
      static_cast<double>(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// arg 0: the mode (in BlendMode order); arg 1: 0 opaque layers at full opacity (the colour
// is the blended value), 1 translucent upper layer at opacity 200 (every pixel mixes).
void BM_Blend(benchmark::State& state) {
  const auto mode = static_cast<BlendMode>(state.range(0));
  const bool mix = state.range(1) != 0;
  // source is an untouched twin of lower (same seed and alpha), used to restore it, since the
  // blend result is written into lower. upper has the same gradients with other noise.
  auto source = Picture(1, 255);
  auto lower = Picture(1, 255);
  auto upper = Picture(2, mix ? -1 : 255);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(lower->Data(), source->Data(), source->PixelCount() * 4);
    state.ResumeTiming();
    vt4::imaging::CBitmap& l = *lower;
    vt4::imaging::BlendBitmaps(l, *upper, mode, mix ? 200 : 255);
    benchmark::DoNotOptimize(l.Data());
  }
  SetRate(state, int64_t{kW} * kH);
}

// Starts at 1, so enumerator 0 gets no run here. The upper bound relies on BlendMode::Value being
// the highest enumerator; one added after it would be skipped.
void BlendArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode", "mix"});
  for (int m = 1; m <= static_cast<int>(BlendMode::Value); ++m)
    for (int mix : {0, 1}) b->Args({m, mix});
}
BENCHMARK(BM_Blend)->Apply(BlendArgs)->Unit(benchmark::kMillisecond);

// Normal mode through BlendLayers: the image object's source-over drawing.
void BM_BlendNormal(benchmark::State& state) {
  // Layers and opacity match the mix=1 runs of BM_Blend, so the times can be set side by side.
  auto source = Picture(1, 255);
  auto lower = Image(1, 255);
  auto upper = Image(2, -1);
  for (auto _ : state) {
    state.PauseTiming();
    // Refills the bitmap inside the image object and asks for it each time, so no pointer is kept
    // across BlendLayers.
    std::memcpy(lower->Bitmap()->Data(), source->Data(), source->PixelCount() * 4);
    state.ResumeTiming();
    vt4::imaging::BlendLayers(*lower, *upper, u"normal", 200);
  }
  SetRate(state, int64_t{kW} * kH);
}
BENCHMARK(BM_BlendNormal)->Unit(benchmark::kMillisecond);

// One geometry command on a fresh copy of the picture each time.
void RunGeometry(benchmark::State& state, vt4::imaging::OperationFn op, const char* line) {
  // The command text is parsed once, outside the timing. Each iteration gets a new image because a
  // command may change the picture's size, which a plain copy of pixels could not undo. The image
  // is destroyed at the end of the loop body with the timer running, so freeing the result is
  // counted.
  auto source = Picture(3, 255);
  vt4::language::CParamSet params = vt4::language::ParseCommandText(vt4::platform::U16(line));
  vt4::imaging::CRunContext context;
  for (auto _ : state) {
    state.PauseTiming();
    vt4::imaging::CBaseImage image;
    image.ReplaceBitmap(source->Clone());
    state.ResumeTiming();
    benchmark::DoNotOptimize(op(image, params, context));
  }
  // Counts the source pixels: a thumbnail 200 wide is still rated on the full 2.07 megapixels it
  // was made from.
  SetRate(state, int64_t{kW} * kH);
}

void BM_Thumbnail200(benchmark::State& s) { RunGeometry(s, vt4::imaging::Thumbnail, "w=200"); }
// Same target width as BM_Thumbnail200, so the two differ only in the itpmode parameter.
void BM_ThumbnailNearest200(benchmark::State& s) {
  RunGeometry(s, vt4::imaging::Thumbnail, "w=200&itpmode=5");
}
void BM_Resize800(benchmark::State& s) { RunGeometry(s, vt4::imaging::Resize, "w=800&itpmode=7"); }
// Angles 90 and 180 only move whole pixels, while 30 places them off the grid, so the three are
// not expected to cost the same.
void BM_Rotate90(benchmark::State& s) { RunGeometry(s, vt4::imaging::Rotate, "angle=90"); }
void BM_Rotate180(benchmark::State& s) { RunGeometry(s, vt4::imaging::Rotate, "angle=180"); }
void BM_Rotate30(benchmark::State& s) { RunGeometry(s, vt4::imaging::Rotate, "angle=30"); }
void BM_FlipBoth(benchmark::State& s) {
  RunGeometry(s, vt4::imaging::Flip, "horizontal=t&vertical=t");
}
void BM_Autocrop(benchmark::State& s) { RunGeometry(s, vt4::imaging::Autocrop, "bgcolor=000000"); }
BENCHMARK(BM_Thumbnail200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailNearest200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate180)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipBoth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Autocrop)->Unit(benchmark::kMillisecond);

}  // namespace
