// Colour commands and filters on a 1920 x 1080 picture, single-threaded, in megapixels per
// second ("MP/s"). `vt4_colour_bench --sample=FILE.ppm` writes the picture for peer tools.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/colour/colour_matrix.h"
#include "imaging/colour/filters.h"
#include "imaging/colour/spatial_filter.h"
#include "imaging/raster/raster.h"

namespace {

using vt4::imaging::CBitmap;
using vt4::imaging::Pixel;

// Measures in-place colour operations on one generated picture. Picture builds it once and keeps
// it, Run restores a working copy from it before each timed call, and the BM_ functions only
// choose the operation and its strength. With --sample the same pixels are written out instead and
// no benchmark runs, so that other tools can be timed on equal input.
constexpr int kWidth = 1920, kHeight = 1080;

// Photo-like content of our own: soft gradients, a few shapes and fine grain.
const CBitmap& Picture() {
  // A function-local static: the first caller pays for the drawing and later calls return the same
  // bitmap. It must stay unmodified, as each benchmark copies from it.
  static const std::unique_ptr<CBitmap> picture = [] {
    auto b = CBitmap::Create(kWidth, kHeight);
    uint32_t seed = 7;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, so the grain is -8 to 7. The low bits of such a
        // generator repeat after a few steps and would show as a pattern.
        const int grain = static_cast<int>(seed >> 28) - 8;
        const double fx = double(x) / kWidth, fy = double(y) / kHeight;
        const bool disc = std::hypot(x - 1400.0, y - 300.0) < 120;
        const bool hill = fy > 0.6 + 0.1 * std::sin(fx * 9);
        double r = 90 + 120 * fy, g = 140 + 60 * fx, bl = 220 - 100 * fy;
        // The commas make one statement, so each condition governs its three assignments.
        if (hill) r = 60 + 40 * fx, g = 120 + 50 * std::sin(fx * 40), bl = 40;
        if (disc) r = 250, g = 220, bl = 120;
        // The same grain goes to the three channels, which changes brightness more than hue. The
        // clamp matters in the disc, where red 250 + 7 = 257 becomes 255.
        auto ch = [&](double v) {
          return static_cast<uint32_t>(std::clamp(v + grain, 0.0, 255.0));
        };
        b->Set(x, y, vt4::imaging::Argb(255, ch(r), ch(g), ch(bl)));
      }
    return b;
  }();
  return *picture;
}

// Writes a binary PPM: a text header, then three bytes per pixel in R, G, B order, with alpha
// dropped. The result comes from fclose because buffered data may reach the disk only there.
bool WriteSample(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", kWidth, kHeight);
  const CBitmap& b = Picture();
  for (size_t i = 0; i < b.PixelCount(); ++i) {
    const Pixel p = b.Data()[i];
    const unsigned char rgb[3] = {vt4::imaging::R(p), vt4::imaging::G(p), vt4::imaging::B(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  return std::fclose(f) == 0;
}

// Times |op| on a fresh copy of the picture each iteration (the copy is not timed).
template <class Op>
void Run(benchmark::State& state, Op op) {
  // The operations overwrite their input. Without the copy before each call, effects would pile up
  // from one iteration to the next and the later ones would run on different content.
  auto work = Picture().Clone();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work->Data(), Picture().Data(), work->PixelCount() * 4);
    state.ResumeTiming();
    op(*work);
    benchmark::ClobberMemory();
  }
  // The counter holds the megapixels of one iteration, 2.0736, and the library multiplies by the
  // iterations and divides by the time: 10 ms per iteration gives about 207 MP/s.
  state.counters["MP/s"] =
      benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

using namespace vt4::imaging;
using namespace vt4::imaging;

// The matrix is built once outside the timing, while AdjustGamma runs inside it. BM_AdjustNoGamma
// uses the same matrix, so the difference between the two is the cost of the gamma part.
void BM_Adjust(benchmark::State& s) {
  const CColorMatrix m = AdjustMatrix(20, 10, -30, 40);
  Run(s, [&](CBitmap& b) { ApplyColorMatrix(b, m, AdjustGamma(20)); });
}
void BM_AdjustNoGamma(benchmark::State& s) {
  const CColorMatrix m = AdjustMatrix(20, 10, -30, 40);
  Run(s, [&](CBitmap& b) { ApplyColorMatrix(b, m); });
}
// Here and in the other one-line matrix benchmarks the matrix is built inside the timed call, a
// fixed cost spread over about two million pixels.
void BM_AdjustRgb(benchmark::State& s) {
  Run(s, [](CBitmap& b) { ApplyColorMatrix(b, GainMatrix(30, -20, 10)); });
}
void BM_AutoLevel(benchmark::State& s) {
  Run(s, [](CBitmap& b) { Levels(b, 0.1f, 0.9f); });
}
void BM_Negative(benchmark::State& s) {
  Run(s, [](CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); });
}
void BM_Sepia(benchmark::State& s) {
  Run(s, [](CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); });
}
void BM_Gray(benchmark::State& s) {
  Run(s, [](CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); });
}
// The raster layer's table-driven matrix pass on the same matrix, for comparison.
void BM_Blur(benchmark::State& s) {
  const float r = static_cast<float>(s.range(0));
  Run(s, [r](CBitmap& b) { GaussianBlur(b, r, r); });
}
// The filter is constructed inside the timed call, so any set-up that depends on its size is
// counted.
void BM_Smooth(benchmark::State& s) {
  const int size = static_cast<int>(s.range(0));
  Run(s, [size](CBitmap& b) {
    CSpatialSmoothing f(size);
    Apply(f, b);
  });
}
// The filter gets the argument plus 14: the runs named 1 and 5 construct it with 15 and 19.
void BM_Sharpen(benchmark::State& s) {
  const int weight = static_cast<int>(s.range(0));
  Run(s, [weight](CBitmap& b) {
    CSpatialSharpen f(weight + 14);
    Apply(f, b);
  });
}
void BM_Jitter(benchmark::State& s) {
  Run(s, [](CBitmap& b) { Jitter(b, 8); });
}
void BM_Noise(benchmark::State& s) {
  const int amount = static_cast<int>(s.range(0));
  Run(s, [amount](CBitmap& b) { AddNoise(b, amount); });
}
void BM_OilPaint(benchmark::State& s) {
  const int r = static_cast<int>(s.range(0));
  Run(s, [r](CBitmap& b) { OilPaint(b, r); });
}

BENCHMARK(BM_Adjust)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustNoGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Negative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sepia)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gray)->Unit(benchmark::kMillisecond);
// The spread from 1 to 256 shows how the time grows with the radius.
BENCHMARK(BM_Blur)->Arg(1)->Arg(5)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Smooth)->Arg(3)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sharpen)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jitter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Noise)->Arg(20)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OilPaint)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Looked for before benchmark::Initialize, so the option never reaches the library's own parser.
  // The 9 is the length of "--sample=", and what follows is the path.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--sample=", 9) == 0) {
      if (WriteSample(argv[i] + 9)) return 0;
      std::fprintf(stderr, "cannot write %s\n", argv[i] + 9);
      return 1;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
