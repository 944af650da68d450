// Raster layer speed: resampling in megapixels per second (of source pixels) per mode,
// source-over compositing, and the codecs on a photo-like picture.
#include <benchmark/benchmark.h>

#include <cmath>

#include "imaging/codecs/codec.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"

namespace {

using namespace vt4::imaging;

// Smooth gradients plus grain, like the peers comparison uses.
std::unique_ptr<CBitmap> Photo(int w, int h, bool alpha = false) {
  auto b = CBitmap::Create(w, h);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Takes bits 16 to 19, as the low bits of this generator have short periods, and shifts them
      // to -8 to 7.
      const int g = static_cast<int>((seed >> 16) & 15) - 8;
      auto c = [&](double v) {
        v += g;
        return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      };
      // The wave spans 8 to 248, and the grain widens that to 0 to 255, so fully clear, partly
      // clear and opaque pixels can occur along a row.
      const uint32_t a = alpha ? c(128 + 120 * std::sin(x * 0.01)) : 255;
      b->Set(x, y,
             Argb(a, c(60 + 150.0 * y / h), c(100 + 80 * std::sin(x * 0.003)),
                  c(200 - 100.0 * x / w)));
    }
  return b;
}

// Source and target are both 4:3, so 4000 to 200 means 4000 x 3000 to 200 x 150. The output
// pointer starts empty in each iteration, so allocating and freeing the result is part of the
// time.
void BM_Resample(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int sw = static_cast<int>(state.range(1)), sh = sw * 3 / 4;
  const int dw = static_cast<int>(state.range(2)), dh = dw * 3 / 4;
  auto src = Photo(sw, sh, state.range(3) != 0);
  for (auto _ : state) {
    std::unique_ptr<CBitmap> out;
    Resample(*src, dw, dh, mode, &out);
    benchmark::DoNotOptimize(out);
  }
  // Two rates for the same time: in the thumbnail case 12 megapixels go in and 0.03 come out, so
  // the source rate is 400 times the target rate. Reductions are best read by the first,
  // enlargements by the second.
  state.counters["src_MP/s"] = benchmark::Counter(
      static_cast<double>(sw) * sh * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["dst_MP/s"] = benchmark::Counter(
      static_cast<double>(dw) * dh * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
// Reduction 4000 -> 200 (thumbnail), 1920 -> 800 (resize), enlargement 640 -> 1600; opaque
// and with varying alpha.
BENCHMARK(BM_Resample)
    ->ArgNames({"mode", "src_w", "dst_w", "alpha"})
    ->ArgsProduct({{0, 2, 3, 4, 5, 6, 7}, {4000}, {200}, {0}})
    ->ArgsProduct({{3, 4, 5, 6, 7}, {1920}, {800}, {0, 1}})
    ->ArgsProduct({{3, 4, 5, 7}, {640}, {1600}, {0}})
    ->Unit(benchmark::kMillisecond);

// The destination is not restored between iterations, so from the second one on the source is
// drawn over the result of the one before. This keeps the copying out of the loop without pausing
// the timer.
void BM_Composite(benchmark::State& state) {
  auto dst = Photo(1920, 1080);
  auto src = Photo(1920, 1080, state.range(0) != 0);
  const int alpha = static_cast<int>(state.range(1));
  for (auto _ : state) {
    DrawAt(*dst, *src, 0, 0, alpha);
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] =
      benchmark::Counter(1920.0 * 1080 * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Composite)
    ->ArgNames({"src_alpha", "factor"})
    ->Args({0, 255})
    ->Args({1, 255})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond);

// Turns a 1600 x 1200 picture by 0.5 radians without scaling it.
void BM_Rotate(benchmark::State& state) {
  auto src = Photo(1600, 1200);
  auto dst = CBitmap::Create(2000, 2000);
  DrawOptions o;
  o.mode = static_cast<int>(state.range(0));
  // c and s are the components of the turned width, about 1404 and 767; c2 and s2 those of the
  // turned height, about 1053 and 575. The box around the turned picture is c + s2 by s + c2,
  // about 1979 x 1820, which fits the 2000 x 2000 target.
  const float c = 1600 * std::cos(0.5f), s = 1600 * std::sin(0.5f), c2 = 1200 * std::cos(0.5f),
              s2 = 1200 * std::sin(0.5f);
  for (auto _ : state) {
    // The edge from the first point to the second is (c, -s), 1600 long, and to the third (s2,
    // c2), 1200 long. They are perpendicular, so the parallelogram is a plain rectangle.
    DrawParallelogram(*dst, *src, {0, s}, {c, 0}, {s2, s + c2}, o);
    benchmark::ClobberMemory();
  }
  // 1.92 is 1600 * 1200 / 1e6; change it together with the source size.
  state.counters["src_MP/s"] =
      benchmark::Counter(1.92 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rotate)->ArgName("mode")->Arg(5)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond);

// The result of one turn is the input of the next, so iterations alternate between landscape and
// portrait. The pixel count stays the same, and so does the rate's base.
void BM_QuarterTurn(benchmark::State& state) {
  auto b = Photo(1920, 1080);
  for (auto _ : state) {
    RotateClockwise(&b, 90);
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] =
      benchmark::Counter(1920.0 * 1080 * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuarterTurn)->Unit(benchmark::kMillisecond);

// The picture is encoded once before the loop, so only decoding is timed. The rate is based on the
// 12 megapixels of the 4000 x 3000 source even when the width hint lets the decoder produce a
// smaller bitmap.
void BM_JpegDecode(benchmark::State& state) {
  auto src = Photo(4000, 3000);
  vt4::platform::CByteStream jpeg;
  vt4::imaging::EncodeJpeg(*src, 90, {}, &jpeg);
  vt4::imaging::DecodeRequest r;
  r.min_width = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vt4::imaging::DecodedImage out;
    vt4::imaging::Decode(jpeg.Data(), jpeg.Size(), r, &out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["src_MP/s"] =
      benchmark::Counter(12.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JpegDecode)->ArgName("hint_w")->Arg(0)->Arg(400)->Unit(benchmark::kMillisecond);

// A new stream per iteration means that growing the output buffer is timed too. An argument other
// than 0 or 1 falls through to BMP, so a further format needs its own branch.
void BM_Encode(benchmark::State& state) {
  auto src = Photo(800, 600);
  for (auto _ : state) {
    vt4::platform::CByteStream out;
    if (state.range(0) == 0)
      vt4::imaging::EncodeJpeg(*src, 90, {}, &out);
    else if (state.range(0) == 1)
      vt4::imaging::EncodePng(*src, &out);
    else
      vt4::imaging::EncodeBmp(*src, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Encode)
    ->ArgName("jpg0_png1_bmp2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
