// The recursive Gaussian of GaussianBlur, compiled once per instruction set: included by
// blur.cpp (baseline) and blur_avx2.cpp (built with AVX2), each with its own lane types. A
// lane type L holds L::kPixels pixels of four channels in L::T precision and provides Splat,
// Load (kPixels consecutive pixels) and Store (clamped to 0..255, truncated). Everything here
// has internal linkage, so the two builds never mix.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace VtxImageFilter {
namespace {

using Vt4Image::ImageStatus;
using Vt4Raster::Pixel;

// A heap array of lane vectors, 64-byte aligned whatever the vector (the same code in both
// builds). Allocate answers false when memory runs out.
template <class V>
class CLineBuffer {
 public:
  CLineBuffer() = default;
  ~CLineBuffer() { std::free(data_); }
  CLineBuffer(const CLineBuffer&) = delete;
  CLineBuffer& operator=(const CLineBuffer&) = delete;
  bool Allocate(size_t count) {
    data_ = static_cast<V*>(std::aligned_alloc(64, (count * sizeof(V) + 63) & ~size_t{63}));
    return data_ != nullptr;
  }
  V* Get() const { return data_; }

 private:
  V* data_ = nullptr;
};

// Coefficients of the fourth-order recursive Gaussian, as lane splats. init_p and init_m are
// n_p - bd_p and n_m - bd_m: the weights of the edge value for the terms that lie before the
// start of a line.
template <class L>
struct CDeriche {
  using V = typename L::V;
  V n_p[5], n_m[5], d[5], init_p[5], init_m[5];
};

template <class L>
CDeriche<L> MakeDeriche(float radius) {
  using T = typename L::T;
  const T r1 = std::fabs(radius) + 1;
  // The Gaussian falls to 1/255 at distance r1.
  const T sigma = std::sqrt(-(r1 * r1) / (2 * std::log(T{1} / 255)));
  const T x0 = T(-1.783) / sigma, x1 = T(-1.723) / sigma, x2 = T(0.6318) / sigma, x3 = T(1.997) / sigma;
  const T div = std::sqrt(2 * std::numbers::pi_v<T>) * sigma;
  const T x4 = T(1.6803) / div, x5 = T(3.735) / div, x6 = T(-0.6803) / div, x7 = T(-0.2598) / div;
  const T c2 = std::cos(x2), s2 = std::sin(x2), c3 = std::cos(x3), s3 = std::sin(x3);

  T n_p[5], n_m[5], d[5];
  n_p[0] = x4 + x6;
  n_p[1] = std::exp(x1) * (x7 * s3 - (x6 + 2 * x4) * c3) + std::exp(x0) * (x5 * s2 - (2 * x6 + x4) * c2);
  n_p[2] = 2 * std::exp(x0 + x1) * ((x4 + x6) * c3 * c2 - x5 * c3 * s2 - x7 * c2 * s3) +
           x6 * std::exp(2 * x0) + x4 * std::exp(2 * x1);
  n_p[3] = std::exp(x1 + 2 * x0) * (x7 * s3 - x6 * c3) + std::exp(x0 + 2 * x1) * (x5 * s2 - x4 * c2);
  n_p[4] = 0;
  d[0] = 0;
  d[1] = -2 * std::exp(x1) * c3 - 2 * std::exp(x0) * c2;
  d[2] = 4 * c3 * c2 * std::exp(x0 + x1) + std::exp(2 * x1) + std::exp(2 * x0);
  d[3] = -2 * c2 * std::exp(x0 + 2 * x1) - 2 * c3 * std::exp(x1 + 2 * x0);
  d[4] = std::exp(2 * x0 + 2 * x1);
  n_m[0] = 0;
  for (int i = 1; i <= 4; ++i) n_m[i] = n_p[i] - d[i] * n_p[0];

  T sum_np = 0, sum_nm = 0, sum_d = 0;
  for (int i = 0; i <= 4; ++i) {
    sum_np += n_p[i];
    sum_nm += n_m[i];
    sum_d += d[i];
  }
  const T a = sum_np / (1 + sum_d), b = sum_nm / (1 + sum_d);
  CDeriche<L> c;
  for (int i = 0; i <= 4; ++i) {
    c.n_p[i] = L::Splat(n_p[i]);
    c.n_m[i] = L::Splat(n_m[i]);
    c.d[i] = L::Splat(d[i]);
    c.init_p[i] = L::Splat(n_p[i] - d[i] * a);
    c.init_m[i] = L::Splat(n_m[i] - d[i] * b);
  }
  return c;
}

// Filters J vectors of lines of n pixels side by side, so that their recursions overlap in
// the pipeline: s[k * J + j] holds pixel k of the lines of vector j, vp is scratch of the same
// size. store(k, j, result) gets each result vector; it may overwrite the lines' source
// pixels, which s already holds.
template <int J, class L, class Store>
inline __attribute__((always_inline)) void FilterLines(const typename L::V* s, typename L::V* vp, int n,
                                                       const CDeriche<L>& c, Store store) {
  using V = typename L::V;
  const int head = std::min(n, 4);
  // Forward: the first pixels use the line's first value for the terms before the line.
  for (int k = 0; k < head; ++k)
    for (int j = 0; j < J; ++j) {
      V acc = c.n_p[0] * s[k * J + j];
      for (int i = 1; i <= k; ++i)
        acc = acc + (c.n_p[i] * s[(k - i) * J + j] - c.d[i] * vp[(k - i) * J + j]);
      for (int i = k + 1; i <= 4; ++i) acc = acc + c.init_p[i] * s[j];
      vp[k * J + j] = acc;
    }
  for (int k = 4; k < n; ++k) {
    const V* sk = s + k * J;
    V* v = vp + k * J;
    for (int j = 0; j < J; ++j) {
      V acc = c.n_p[0] * sk[j];
      acc = acc + (c.n_p[1] * sk[j - J] - c.d[1] * v[j - J]);
      acc = acc + (c.n_p[2] * sk[j - 2 * J] - c.d[2] * v[j - 2 * J]);
      acc = acc + (c.n_p[3] * sk[j - 3 * J] - c.d[3] * v[j - 3 * J]);
      v[j] = acc - c.d[4] * v[j - 4 * J];  // n_p[4] is 0
    }
  }
  // Backward, adding the forward result: only the last four backward values are kept.
  V h[4][J] = {};  // h[i - 1][j] = vm[m + i] of vector j
  const V* last = s + (n - 1) * J;
  for (int step = 0; step < n; ++step) {
    const int m = n - 1 - step;
    const int terms = std::min(step, 4);
    for (int j = 0; j < J; ++j) {
      V acc = L::Splat(0);  // n_m[0] is 0
      for (int i = 1; i <= terms; ++i)
        acc = acc + (c.n_m[i] * s[(m + i) * J + j] - c.d[i] * h[i - 1][j]);
      for (int i = terms + 1; i <= 4; ++i) acc = acc + c.init_m[i] * last[j];
      h[3][j] = h[2][j];
      h[2][j] = h[1][j];
      h[1][j] = h[0][j];
      h[0][j] = acc;
      store(m, j, vp[m * J + j] + acc);
    }
  }
}

// One pass over all columns (vertical) or all rows, in place: each block of lines is read out
// before its results are written. Lines are taken kLines at a time, the rest one by one.
template <class L, class L1>
ImageStatus BlurPassWith(Vt4Raster::CBitmap& bitmap, float radius, bool vertical) {
  constexpr int kLines = 4 * L::kPixels;
  static_assert(L1::kPixels == 1, "the remainder lane holds one pixel");
  const int width = bitmap.Width(), height = bitmap.Height();
  const int lines = vertical ? width : height, n = vertical ? height : width;
  CLineBuffer<typename L::V> source, forward;
  CLineBuffer<typename L1::V> source1, forward1;
  const size_t count = static_cast<size_t>(n) * 4;
  if (!source.Allocate(count) || !forward.Allocate(count) || !source1.Allocate(n) || !forward1.Allocate(n))
    return ImageStatus::InsufficientBuffer;
  // Lines [first, first + Lanes::kPixels * J): vector j of position k holds pixels of the
  // lines first + j * kPixels onward.
  auto block = [&]<class Lanes, int J>(int first, Lanes*, typename Lanes::V* s, typename Lanes::V* f,
                                       const CDeriche<Lanes>& c) {
    constexpr int P = Lanes::kPixels;
    if (vertical) {
      for (int y = 0; y < height; ++y) {
        const Pixel* row = bitmap.Row(y) + first;
        for (int j = 0; j < J; ++j) s[y * J + j] = Lanes::Load(row + j * P);
      }
      FilterLines<J, Lanes>(s, f, n, c, [&](int y, int j, typename Lanes::V v) {
        Lanes::Store(v, bitmap.Row(y) + first + j * P);
      });
    } else {
      Pixel* line[J * P];
      for (int j = 0; j < J * P; ++j) line[j] = bitmap.Row(first + j);
      for (int x = 0; x < width; ++x)
        for (int j = 0; j < J; ++j) {
          Pixel group[P];
          for (int p = 0; p < P; ++p) group[p] = line[j * P + p][x];
          s[x * J + j] = Lanes::Load(group);
        }
      FilterLines<J, Lanes>(s, f, n, c, [&](int x, int j, typename Lanes::V v) {
        Pixel group[P];
        Lanes::Store(v, group);
        for (int p = 0; p < P; ++p) line[j * P + p][x] = group[p];
      });
    }
  };
  const CDeriche<L> c = MakeDeriche<L>(radius);
  int first = 0;
  for (; first + kLines <= lines; first += kLines)
    block.template operator()<L, 4>(first, static_cast<L*>(nullptr), source.Get(), forward.Get(), c);
  if (first < lines) {
    const CDeriche<L1> c1 = MakeDeriche<L1>(radius);
    for (; first < lines; ++first)
      block.template operator()<L1, 1>(first, static_cast<L1*>(nullptr), source1.Get(), forward1.Get(), c1);
  }
  return ImageStatus::Ok;
}

// Above this radius the poles lie so close to 1 that single-precision rounding, amplified by
// the recursion, visibly changes even a flat image (radius 44 moves white by one step, 256
// dims it to about 140); the filter then runs in double precision.
constexpr float kSinglePrecisionRadius = 24.0f;

inline float ClampBlurRadius(float r) { return !(r > 1.0f) ? 1.0f : (r > 256.0f ? 256.0f : r); }

}  // namespace
}  // namespace VtxImageFilter
