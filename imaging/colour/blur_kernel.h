// The recursive Gaussian of GaussianBlur, compiled once per instruction set: included by
// blur.cpp (baseline) and blur_avx2.cpp (built with AVX2), each with its own lane types. A
// lane type L holds L::kPixels pixels of four float channels and provides Splat, Load
// (kPixels consecutive pixels), Gather (pixel x of kPixels lines) and Store (clamped to
// 0..255, truncated). Everything here
// has internal linkage, so the two builds never mix.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {
namespace {

// A heap array of lane vectors, 64-byte aligned whatever the vector (the same code in both
// builds). Allocate answers false when memory runs out.
template <class V>
class CLineBuffer {
 public:
  CLineBuffer() = default;
  ~CLineBuffer() { imaging::FreeAligned64(data_); }
  CLineBuffer(const CLineBuffer&) = delete;
  CLineBuffer& operator=(const CLineBuffer&) = delete;
  bool Allocate(size_t count) {
    data_ = static_cast<V*>(imaging::AllocAligned64(count * sizeof(V)));
    return data_ != nullptr;
  }
  V* Get() const { return data_; }

 private:
  V* data_ = nullptr;
};

// The fourth-order recursive Gaussian as the sum of its two second-order parts, each a damped
// cosine r^n (A cos(wn) + B sin(wn)): part one from x0, x2 with A, B = x4, x5, part two from
// x1, x3 with x6, x7. Expanded into one fourth-order recursion, the same filter loses single
// precision once the poles approach 1 (radius 44 moves a flat white by a step, 256 dims it to
// about 140); the parts keep it to a small fraction of a step at every radius, at the same
// cost. Each part runs forward (samples n >= 0) and backward (samples n >= 1, so the centre
// counts once). Lines are extended with their end values: the recursions start in the steady
// state of a constant line.
template <class L>
struct CDeriche {
  using V = typename L::V;
  // Part q: forward y[k] = f0 x[k] + f1 x[k-1] - d1 y[k-1] - d2 y[k-2];
  // backward z[m] = g1 x[m+1] + g2 x[m+2] - d1 z[m+1] - d2 z[m+2];
  // a constant line c gives y = c * steady_f, z = c * steady_g.
  V f0[2], f1[2], g1[2], g2[2], d1[2], d2[2], steady_f[2], steady_g[2];
};

template <class L>
CDeriche<L> MakeDeriche(float radius) {
  const float r1 = std::fabs(radius) + 1.0f;
  // The Gaussian falls to 1/255 at distance r1.
  const float sigma = std::sqrt(-(r1 * r1) / (2.0f * std::log(1.0f / 255.0f)));
  const float x0 = -1.783f / sigma, x1 = -1.723f / sigma, x2 = 0.6318f / sigma, x3 = 1.997f / sigma;
  const float div = std::sqrt(2.0f * std::numbers::pi_v<float>) * sigma;
  const float x4 = 1.6803f / div, x5 = 3.735f / div, x6 = -0.6803f / div, x7 = -0.2598f / div;
  const float decay[2] = {x0, x1}, turn[2] = {x2, x3}, ca[2] = {x4, x6}, sb[2] = {x5, x7};
  CDeriche<L> c;
  for (int q = 0; q < 2; ++q) {
    const float r = std::exp(decay[q]), co = std::cos(turn[q]), si = std::sin(turn[q]);
    const float f0 = ca[q], f1 = r * (sb[q] * si - ca[q] * co);
    const float g1 = r * (sb[q] * si + ca[q] * co), g2 = -ca[q] * r * r;
    const float d1 = -2.0f * r * co, d2 = r * r;
    // 1 + d1 + d2 without the cancellation: (1 - r)^2 + 4 r sin^2(w / 2)
    const float half = std::sin(0.5f * turn[q]);
    const float dc = (1.0f - r) * (1.0f - r) + 4.0f * r * half * half;
    c.f0[q] = L::Splat(f0);
    c.f1[q] = L::Splat(f1);
    c.g1[q] = L::Splat(g1);
    c.g2[q] = L::Splat(g2);
    c.d1[q] = L::Splat(d1);
    c.d2[q] = L::Splat(d2);
    c.steady_f[q] = L::Splat((f0 + f1) / dc);
    c.steady_g[q] = L::Splat((g1 + g2) / dc);
  }
  return c;
}

// Filters J vectors of lines of n pixels side by side, so that their recursions overlap in
// the pipeline: s[k * J + j] holds pixel k of the lines of vector j, with two more positions
// that the caller fills with the last pixel; vp is scratch for n positions. store(k, j,
// result) gets each result vector; it may overwrite the lines' source pixels, which s holds.
template <int J, class L, class Store>
inline __attribute__((always_inline)) void FilterLines(const typename L::V* s, typename L::V* vp,
                                                       int n, const CDeriche<L>& c, Store store) {
  using V = typename L::V;
  V h1[2][J], h2[2][J];  // per part: the last two results of each vector of lines
  for (int q = 0; q < 2; ++q)
    for (int j = 0; j < J; ++j) h1[q][j] = h2[q][j] = c.steady_f[q] * s[j];
  for (int k = 0; k < n; ++k) {
    const V* x = s + k * J;
    const V* xp = k > 0 ? x - J : x;  // before the line: its first pixel
    for (int j = 0; j < J; ++j) {
      V sum = L::Splat(0.0f);
      for (int q = 0; q < 2; ++q) {
        const V y = (c.f0[q] * x[j] + c.f1[q] * xp[j]) - (c.d1[q] * h1[q][j] + c.d2[q] * h2[q][j]);
        h2[q][j] = h1[q][j];
        h1[q][j] = y;
        sum = sum + y;
      }
      vp[k * J + j] = sum;
    }
  }
  const V* last = s + (n - 1) * J;
  for (int q = 0; q < 2; ++q)
    for (int j = 0; j < J; ++j) h1[q][j] = h2[q][j] = c.steady_g[q] * last[j];
  for (int m = n - 1; m >= 0; --m) {
    const V* x1 = s + (m + 1) * J;  // positions n and n + 1 repeat the last pixel
    const V* x2 = x1 + J;
    for (int j = 0; j < J; ++j) {
      V sum = vp[m * J + j];
      for (int q = 0; q < 2; ++q) {
        const V z = (c.g1[q] * x1[j] + c.g2[q] * x2[j]) - (c.d1[q] * h1[q][j] + c.d2[q] * h2[q][j]);
        h2[q][j] = h1[q][j];
        h1[q][j] = z;
        sum = sum + z;
      }
      store(m, j, sum);
    }
  }
}

// One pass over all columns (vertical) or all rows, in place: each block of lines is read out
// before its results are written. Lines are taken kLines at a time, the rest one by one.
template <class L, class L1>
ImageStatus BlurPassWith(imaging::CBitmap& bitmap, float radius, bool vertical) {
  constexpr int kLines = 4 * L::kPixels;
  static_assert(L1::kPixels == 1, "the remainder lane holds one pixel");
  const int width = bitmap.Width(), height = bitmap.Height();
  const int lines = vertical ? width : height, n = vertical ? height : width;
  CLineBuffer<typename L::V> source, forward;
  CLineBuffer<typename L1::V> source1, forward1;
  const size_t count = static_cast<size_t>(n + 2) * 4;
  if (!source.Allocate(count) || !forward.Allocate(count) || !source1.Allocate(n + 2) ||
      !forward1.Allocate(n + 2))
    return ImageStatus::InsufficientBuffer;
  // Lines [first, first + Lanes::kPixels * J): vector j of position k holds pixels of the
  // lines first + j * kPixels onward.
  auto block = [&]<class Lanes, int J>(int first, Lanes*, typename Lanes::V* s,
                                       typename Lanes::V* f, const CDeriche<Lanes>& c) {
    constexpr int P = Lanes::kPixels;
    auto extend = [&] {
      for (int j = 0; j < J; ++j) s[(n + 1) * J + j] = s[n * J + j] = s[(n - 1) * J + j];
    };
    if (vertical) {
      for (int y = 0; y < height; ++y) {
        const Pixel* row = bitmap.Row(y) + first;
        for (int j = 0; j < J; ++j) s[y * J + j] = Lanes::Load(row + j * P);
      }
      extend();
      FilterLines<J, Lanes>(s, f, n, c, [&](int y, int j, typename Lanes::V v) {
        Lanes::Store(v, bitmap.Row(y) + first + j * P);
      });
    } else {
      Pixel* line[J * P];
      for (int j = 0; j < J * P; ++j) line[j] = bitmap.Row(first + j);
      for (int x = 0; x < width; ++x)
        for (int j = 0; j < J; ++j) s[x * J + j] = Lanes::Gather(line + j * P, x);
      extend();
      FilterLines<J, Lanes>(s, f, n, c, [&](int x, int j, typename Lanes::V v) {
        Pixel group[P];
        Lanes::Store(v, group);
        for (int p = 0; p < P; ++p) line[j * P + p][x] = group[p];
      });
    }
  };
  const CDeriche<L> c = MakeDeriche<L>(radius);
  int first = 0;
  for (; first + kLines <= lines; first += kLines) {
    if (imaging::WorkExpired()) return ImageStatus::Aborted;
    block.template operator()<L, 4>(first, static_cast<L*>(nullptr), source.Get(), forward.Get(),
                                    c);
  }
  if (first < lines) {
    const CDeriche<L1> c1 = MakeDeriche<L1>(radius);
    for (; first < lines; ++first)
      block.template operator()<L1, 1>(first, static_cast<L1*>(nullptr), source1.Get(),
                                       forward1.Get(), c1);
  }
  return ImageStatus::Ok;
}

inline float ClampBlurRadius(float r) { return !(r > 1.0f) ? 1.0f : (r > 256.0f ? 256.0f : r); }

}  // namespace
}  // namespace vt4::imaging
