#include "imaging/colour/spatial_filter.h"

#include <algorithm>
#include <new>

#include "imaging/colour/simd.h"

namespace vt4::imaging {

using namespace imaging;

CSpatialFilter::CSpatialFilter(int32_t size, int32_t divisor)
    : Size(size), Divisor(divisor), Weights(new int32_t[static_cast<size_t>(size) * size]()) {}

CSpatialFilter::~CSpatialFilter() = default;

namespace {

int32_t BoxSide(int32_t size) { return std::clamp(size | 1, 3, 7); }

// One output row; kN is the kernel side when known at compile time, else 0 and |n| is used.
template <int kN>
void ConvolveRow(const F4* const* rows, const F4* weights, int n, F4 divisor, Pixel* out,
                 int width) {
  if constexpr (kN != 0) n = kN;
  for (int x = 0; x < width; ++x) {
    F4 sum = Splat(0.0f);
    const F4* w = weights;
    for (int ky = 0; ky < n; ++ky) {
      const F4* r = rows[ky] + x;
      for (int kx = 0; kx < n; ++kx) sum = sum + *w++ * r[kx];
    }
    out[x] = (ClampTruncate(sum / divisor) & 0x00FFFFFFu) | (out[x] & 0xFF000000u);
  }
}

// Every weight equal (the box of "smooth"): the window sums slide along rows and then down the
// columns, so the cost does not grow with the window. The sums are the same integers as the
// plain convolution's, exact in single precision.
void ApplyUniform(const CSpatialFilter& filter, imaging::CBitmap& bitmap) {
  const int n = filter.Size, h = n / 2;
  const int width = bitmap.Width(), height = bitmap.Height();
  CF4Array ring, column;  // ring: row sums of the n rows in the window; column: their total
  if (!ring.Allocate(static_cast<size_t>(n) * width) || !column.Allocate(width)) return;
  std::fill_n(column.Get(), width, Splat(0.0f));
  auto slot = [&](int y) { return ring.Get() + static_cast<size_t>(y % n) * width; };
  auto row_sums = [&](int y) {
    const Pixel* src = bitmap.Row(y);
    F4* out = slot(y);
    F4 sum = Splat(0.0f);
    for (int x = 0; x <= std::min(h, width - 1); ++x) sum = sum + Unpack(src[x]);
    for (int x = 0; x < width; ++x) {
      out[x] = sum;
      if (x + h + 1 < width) sum = sum + Unpack(src[x + h + 1]);
      if (x - h >= 0) sum = sum - Unpack(src[x - h]);
    }
    for (int x = 0; x < width; ++x) column[x] = column[x] + out[x];
  };
  const F4 weight = Splat(static_cast<float>(filter.Weights[0]));
  const F4 divisor = Splat(static_cast<float>(filter.Divisor));
  for (int y = 0; y <= std::min(h, height - 1); ++y) row_sums(y);
  for (int y = 0; y < height; ++y) {
    if (imaging::WorkExpired()) return;  // the pipeline answers for the time limit
    Pixel* out = bitmap.Row(y);
    for (int x = 0; x < width; ++x)
      out[x] = (ClampTruncate(column[x] * weight / divisor) & 0x00FFFFFFu) | (out[x] & 0xFF000000u);
    // Slide down: the row leaving the window gives its slot to the row entering it.
    if (y - h >= 0) {
      const F4* leaving = slot(y - h);
      for (int x = 0; x < width; ++x) column[x] = column[x] - leaving[x];
    }
    if (y + h + 1 < height) row_sums(y + h + 1);
  }
}

}  // namespace

CSpatialSmoothing::CSpatialSmoothing(int32_t size)
    : CSpatialFilter(BoxSide(size), BoxSide(size) * BoxSide(size)) {
  std::fill_n(Weights.get(), Size * Size, 1);
}

CSpatialSharpen::CSpatialSharpen(int32_t centre_weight) : CSpatialFilter(3, 7) {
  std::fill_n(Weights.get(), 9, -1);
  Weights[4] = centre_weight;
}

ImageStatus Apply(CSpatialFilter& filter, imaging::CBitmap& bitmap) {
  const int n = filter.Size, h = n / 2;
  const int width = bitmap.Width(), height = bitmap.Height();
  constexpr int kMaxSize = 15;
  if (n < 1 || n > kMaxSize || (n & 1) == 0 || filter.Divisor == 0) {
    filter.Status = static_cast<int32_t>(ImageStatus::InvalidParameter);
    return ImageStatus::InvalidParameter;
  }

  if (std::all_of(filter.Weights.get(), filter.Weights.get() + n * n,
                  [&](int32_t w) { return w == filter.Weights[0]; })) {
    ApplyUniform(filter, bitmap);
    filter.Status = 0;
    return ImageStatus::Ok;
  }

  // A ring of the n source rows under the kernel, as floats, padded with h zero pixels on both
  // sides; rows above or below the image read the zero row. Integer sums of 8-bit values are
  // exact in single precision, and so is the truncated quotient.
  const size_t stride = static_cast<size_t>(width) + 2 * h;
  CF4Array ring, weights;
  if (!ring.Allocate(stride * (n + 1)) || !weights.Allocate(static_cast<size_t>(n) * n))
    return ImageStatus::Ok;
  std::fill_n(ring.Get(), stride * (n + 1), Splat(0.0f));
  const F4* zero_row = ring.Get() + stride * n;
  auto slot = [&](int y) { return ring.Get() + stride * (y % n); };
  auto load = [&](int y) {
    F4* dst = slot(y) + h;
    const Pixel* src = bitmap.Row(y);
    for (int x = 0; x < width; ++x) dst[x] = Unpack(src[x]);
  };

  for (int k = 0; k < n * n; ++k) weights[k] = Splat(static_cast<float>(filter.Weights[k]));
  const F4 divisor = Splat(static_cast<float>(filter.Divisor));

  for (int y = 0; y < std::min(h, height); ++y) load(y);
  auto convolve_row = n == 3   ? ConvolveRow<3>
                      : n == 5 ? ConvolveRow<5>
                      : n == 7 ? ConvolveRow<7>
                               : ConvolveRow<0>;
  const F4* rows[kMaxSize];
  for (int y = 0; y < height; ++y) {
    if (imaging::WorkExpired()) return ImageStatus::Aborted;
    if (y + h < height) load(y + h);
    for (int ky = 0; ky < n; ++ky) {
      const int yy = y - h + ky;
      rows[ky] = (yy < 0 || yy >= height) ? zero_row : slot(yy);
    }
    convolve_row(rows, weights.Get(), n, divisor, bitmap.Row(y), width);
  }
  filter.Status = 0;
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
