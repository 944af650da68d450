#include "imaging/colour/filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <numbers>

#include "imaging/colour/row_window.h"
#include "imaging/colour/simd.h"
#include "imaging/raster/raster.h"

#pragma GCC diagnostic ignored "-Wpsabi"  // four-double lanes stay inside this file

namespace VtxImageFilter {

using Vt4Image::ImageStatus;
using Vt4Raster::A;
using Vt4Raster::B;
using Vt4Raster::G;
using Vt4Raster::Pixel;
using Vt4Raster::R;
using namespace Vt4Simd;

CRandom& ThreadRandom() {
  thread_local CRandom random;
  return random;
}

// ---- Gaussian blur ----------------------------------------------------------------------

namespace {

// Lane types of the blur: four floats, or four doubles where floats lose the filter.
template <class T>
struct CLanes;
template <>
struct CLanes<float> {
  using V = F4;
  static V Splat(float v) { return Vt4Simd::Splat(v); }
  static V Load(Pixel p) { return Unpack(p); }
};
template <>
struct CLanes<double> {
  using V = D4;
  static V Splat(double v) { return SplatD(v); }
  static V Load(Pixel p) { return UnpackD(p); }
};

// Coefficients of the fourth-order recursive Gaussian, as lane splats. init_p and init_m are
// n_p - bd_p and n_m - bd_m: the weights of the edge value for the terms that lie before the
// start of a line.
template <class T>
struct CDeriche {
  using V = typename CLanes<T>::V;
  V n_p[5], n_m[5], d[5], init_p[5], init_m[5];
};

template <class T>
CDeriche<T> MakeDeriche(float radius) {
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
  CDeriche<T> c;
  for (int i = 0; i <= 4; ++i) {
    c.n_p[i] = CLanes<T>::Splat(n_p[i]);
    c.n_m[i] = CLanes<T>::Splat(n_m[i]);
    c.d[i] = CLanes<T>::Splat(d[i]);
    c.init_p[i] = CLanes<T>::Splat(n_p[i] - d[i] * a);
    c.init_m[i] = CLanes<T>::Splat(n_m[i] - d[i] * b);
  }
  return c;
}

float ClampRadius(float r) { return !(r > 1.0f) ? 1.0f : (r > 256.0f ? 256.0f : r); }

// Above this radius the poles lie so close to 1 that single-precision rounding, amplified by
// the recursion, visibly changes even a flat image (radius 44 moves white by one step, 256
// dims it to about 140); the filter then runs in double precision.
constexpr float kSinglePrecisionRadius = 24.0f;

// Filters J lines of n pixels side by side, so that their recursions overlap in the pipeline:
// s[k * J + j] is pixel k of line j, vp is scratch of the same size. store(k, j, pixel) gets
// each result; it may overwrite the lines' source pixels, which s already holds.
template <int J, class T, class Store>
void FilterLines(const typename CLanes<T>::V* s, typename CLanes<T>::V* vp, int n,
                 const CDeriche<T>& c, Store store) {
  using V = typename CLanes<T>::V;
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
  V h[4][J] = {};  // h[i - 1][j] = vm[m + i] of line j
  const V* last = s + (n - 1) * J;
  for (int step = 0; step < n; ++step) {
    const int m = n - 1 - step;
    const int terms = std::min(step, 4);
    for (int j = 0; j < J; ++j) {
      V acc = CLanes<T>::Splat(0);  // n_m[0] is 0
      for (int i = 1; i <= terms; ++i)
        acc = acc + (c.n_m[i] * s[(m + i) * J + j] - c.d[i] * h[i - 1][j]);
      for (int i = terms + 1; i <= 4; ++i) acc = acc + c.init_m[i] * last[j];
      h[3][j] = h[2][j];
      h[2][j] = h[1][j];
      h[1][j] = h[0][j];
      h[0][j] = acc;
      store(m, j, ClampTruncate(vp[m * J + j] + acc));
    }
  }
}

constexpr int kLines = 4;  // lines filtered side by side

// One pass over all columns (vertical) or all rows, in place: each block of lines is read out
// before its results are written.
template <class T>
ImageStatus BlurPass(Vt4Raster::CBitmap& bitmap, float radius, bool vertical) {
  using V = typename CLanes<T>::V;
  const int width = bitmap.Width(), height = bitmap.Height();
  const int lines = vertical ? width : height, n = vertical ? height : width;
  CLaneArray<V> source, forward;
  if (!source.Allocate(static_cast<size_t>(n) * kLines) || !forward.Allocate(static_cast<size_t>(n) * kLines))
    return ImageStatus::InsufficientBuffer;
  const CDeriche<T> c = MakeDeriche<T>(radius);
  auto block = [&]<int J>(int first) {
    V* s = source.Get();
    if (vertical) {
      for (int y = 0; y < height; ++y) {
        const Pixel* row = bitmap.Row(y) + first;
        for (int j = 0; j < J; ++j) s[y * J + j] = CLanes<T>::Load(row[j]);
      }
      FilterLines<J, T>(s, forward.Get(), n, c, [&](int y, int j, Pixel p) { bitmap.Row(y)[first + j] = p; });
    } else {
      Pixel* line[J];
      for (int j = 0; j < J; ++j) line[j] = bitmap.Row(first + j);
      for (int x = 0; x < width; ++x)
        for (int j = 0; j < J; ++j) s[x * J + j] = CLanes<T>::Load(line[j][x]);
      FilterLines<J, T>(s, forward.Get(), n, c, [&](int x, int j, Pixel p) { line[j][x] = p; });
    }
  };
  int first = 0;
  for (; first + kLines <= lines; first += kLines) block.template operator()<kLines>(first);
  for (; first < lines; ++first) block.template operator()<1>(first);
  return ImageStatus::Ok;
}

ImageStatus BlurPass(Vt4Raster::CBitmap& bitmap, float radius, bool vertical) {
  return radius <= kSinglePrecisionRadius ? BlurPass<float>(bitmap, radius, vertical)
                                          : BlurPass<double>(bitmap, radius, vertical);
}

}  // namespace

ImageStatus GaussianBlur(Vt4Raster::CBitmap& bitmap, float hradius, float vradius) {
  ImageStatus status = BlurPass(bitmap, ClampRadius(vradius), true);
  if (status == ImageStatus::Ok) status = BlurPass(bitmap, ClampRadius(hradius), false);
  return status;
}

// ---- jitter -----------------------------------------------------------------------------

ImageStatus Jitter(Vt4Raster::CBitmap& bitmap, int radius) {
  radius = std::clamp(radius, 2, 32);
  CRowWindow window;
  if (!window.Init(bitmap, radius)) return ImageStatus::Ok;
  // The displacement of each generator result, trunc((u / 32767 - 0.5) * 2r), worked out once.
  std::array<int8_t, 32768> shift;
  for (int u = 0; u < 32768; ++u)
    shift[u] = static_cast<int8_t>(std::trunc((u / 32767.0 - 0.5) * (2.0 * radius)));
  CRandom& random = ThreadRandom();
  const int width = bitmap.Width(), height = bitmap.Height();
  for (int y = 0; y < height; ++y) {
    window.Advance(y);
    Pixel* out = bitmap.Row(y);
    for (int x = 0; x < width; ++x) {
      int u[2];
      random.Draw(u);
      const int sx = x + shift[u[0]], sy = y + shift[u[1]];
      if (sx >= 0 && sx < width && sy >= 0 && sy < height) out[x] = window.Row(sy)[sx];
    }
  }
  return ImageStatus::Ok;
}

// ---- noise ------------------------------------------------------------------------------

ImageStatus AddNoise(Vt4Raster::CBitmap& bitmap, int amount) {
  const int bound = std::clamp(amount, 0, 300) * 256 / 100;
  if (bound == 0) return ImageStatus::Ok;  // no opacity at all: nothing to draw
  const CNoiseSpeckle speckle(bound);
  CRandom& random = ThreadRandom();
  Pixel* px = bitmap.Data();
  const size_t n = bitmap.PixelCount();
  for (size_t i = 0; i < n; ++i)
    if (A(px[i]) != 0) px[i] = Vt4Raster::BlendOver(px[i], speckle.Next(random));
  return ImageStatus::Ok;
}

// ---- oil paint --------------------------------------------------------------------------

ImageStatus OilPaint(Vt4Raster::CBitmap& bitmap, int radius, int levels) {
  radius = std::clamp(radius, 2, 8);
  levels = std::clamp(levels, 1, 254);
  constexpr uint8_t kTransparent = 255;  // level of a pixel that is not counted
  const int width = bitmap.Width(), height = bitmap.Height();
  const int depth = std::min(2 * radius + 1, height);
  CRowWindow window;
  std::unique_ptr<uint8_t[]> level_rows(new (std::nothrow) uint8_t[static_cast<size_t>(depth) * width]);
  if (!level_rows || !window.Init(bitmap, radius)) return ImageStatus::InsufficientBuffer;
  auto level_row = [&](int y) { return level_rows.get() + static_cast<size_t>(y % depth) * width; };

  struct Bin {
    uint32_t count, r, g, b;  // 289 pixels of 255 at most: far from overflow
  };
  std::array<Bin, 256> bins;
  const Pixel* src[17];
  const uint8_t* lev[17];
  int rows = 0;
  auto add = [&](int x, uint32_t step) {
    for (int k = 0; k < rows; ++k) {
      const uint8_t l = lev[k][x];
      if (l == kTransparent) continue;
      const Pixel p = src[k][x];
      Bin& bin = bins[l];
      bin.count += step;
      bin.r += R(p) * step;
      bin.g += G(p) * step;
      bin.b += B(p) * step;
    }
  };
  auto scan = [&] {
    int best = 0;
    for (int l = 1; l <= levels; ++l)
      if (bins[l].count > bins[best].count) best = l;
    return best;
  };

  int levels_done = -1;
  for (int y = 0; y < height; ++y) {
    window.Advance(y);
    for (; levels_done < window.Loaded(); ) {
      ++levels_done;
      const Pixel* row = window.Row(levels_done);
      uint8_t* out = level_row(levels_done);
      for (int x = 0; x < width; ++x) {
        const Pixel p = row[x];
        out[x] = A(p) == 0 ? kTransparent
                           : static_cast<uint8_t>((0.3 * R(p) + 0.59 * G(p) + 0.11 * B(p)) * levels / 255.0);
      }
    }
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    rows = y1 - y0 + 1;
    for (int k = 0; k < rows; ++k) {
      src[k] = window.Row(y0 + k);
      lev[k] = level_row(y0 + k);
    }
    std::fill_n(bins.begin(), levels + 1, Bin{0, 0, 0, 0});
    for (int x = 0; x <= std::min(width - 1, radius); ++x) add(x, 1);
    int best = scan();

    const Pixel* own = window.Row(y);
    Pixel* out = bitmap.Row(y);
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        // Slide the window one column: the best level stays best unless it lost pixels, and
        // only the levels of the entering column can overtake it.
        const uint32_t before = bins[best].count;
        if (x - radius - 1 >= 0) add(x - radius - 1, static_cast<uint32_t>(-1));
        const int entering = x + radius;
        if (entering < width) add(entering, 1);
        if (bins[best].count < before) {
          best = scan();
        } else if (entering < width) {
          for (int k = 0; k < rows; ++k) {
            const int l = lev[k][entering];
            if (l == kTransparent) continue;
            if (bins[l].count > bins[best].count || (bins[l].count == bins[best].count && l < best)) best = l;
          }
        }
      }
      const Bin& bin = bins[best];
      const uint32_t alpha = A(own[x]);
      out[x] = bin.count == 0 ? Vt4Raster::Argb(alpha, 255, 255, 255)
                              : Vt4Raster::Argb(alpha, bin.r / bin.count, bin.g / bin.count, bin.b / bin.count);
    }
  }
  return ImageStatus::Ok;
}

}  // namespace VtxImageFilter
