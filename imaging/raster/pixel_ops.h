// Internal pixel arithmetic shared by the raster sources: exact divisions by 255, source-over
// of non-premultiplied pixels, premultiplication. Not part of the public raster interface.
#pragma once
#include <algorithm>
#include <cstdint>

#include "imaging/raster/bitmap.h"
#include "imaging/raster/raster.h"

namespace Vt4Raster {

// round(x / 255) for 0 <= x <= 255 * 255 * 2.
inline uint32_t Div255Round(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

inline RectI Intersect(RectI a, RectI b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int64_t x1 = std::min<int64_t>(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
  int64_t y1 = std::min<int64_t>(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Source-over of src (alpha already scaled) onto dst, both non-premultiplied.
inline Pixel OverPixel(Pixel dst, Pixel src) {
  const uint32_t sa = A(src);
  if (sa == 255) return src;
  if (sa == 0) return dst;
  const uint32_t da = A(dst);
  if (da == 0) return src;
  const uint32_t inv = 255 - sa;
  if (da == 255) {
    // Opaque destination: rc = (sc sa + dc (255 - sa)) / 255.
    return 0xFF000000u | (Div255Round(R(src) * sa + R(dst) * inv) << 16) |
           (Div255Round(G(src) * sa + G(dst) * inv) << 8) | Div255Round(B(src) * sa + B(dst) * inv);
  }
  // General case in units of 1/255^2: ra255 = sa 255 + da (255 - sa).
  const uint32_t dw = da * inv;            // destination weight, <= 65025
  const uint32_t sw = sa * 255;            // source weight
  const uint32_t total = sw + dw;          // = ra * 255, > 0
  const uint32_t ra = Div255Round(total);
  // Below 2^26 throughout, so 32-bit divisions suffice.
  const uint32_t half = total / 2;
  auto ch = [&](uint32_t s, uint32_t d) { return (s * sw + d * dw + half) / total; };
  return (ra << 24) | (ch(R(src), R(dst)) << 16) | (ch(G(src), G(dst)) << 8) | ch(B(src), B(dst));
}

inline Pixel ScaleAlpha(Pixel p, uint32_t factor) {
  return (p & 0x00FFFFFFu) | (Div255Round(A(p) * factor) << 24);
}

// Source-over of a row; factor scales the source alpha (255 = as is).
inline void OverRow(Pixel* dst, const Pixel* src, int n, uint32_t factor) {
  if (factor == 255) {
    for (int i = 0; i < n; ++i) {
      const Pixel s = src[i];
      if ((s >> 24) == 255) dst[i] = s;
      else dst[i] = OverPixel(dst[i], s);
    }
  } else {
    for (int i = 0; i < n; ++i) dst[i] = OverPixel(dst[i], ScaleAlpha(src[i], factor));
  }
}

inline Pixel Premultiply(Pixel p) {
  const uint32_t a = A(p);
  if (a == 255) return p;
  if (a == 0) return 0;
  return (a << 24) | (Div255Round(R(p) * a) << 16) | (Div255Round(G(p) * a) << 8) | Div255Round(B(p) * a);
}

// Premultiplied back to straight colour; colours above alpha (kernel overshoot) are clamped.
inline Pixel Unpremultiply(Pixel p) {
  const uint32_t a = A(p);
  if (a == 255) return p;
  if (a == 0) return 0;
  auto ch = [a](uint32_t c) { c = std::min(c, a); return (c * 255 + a / 2) / a; };
  return (a << 24) | (ch(R(p)) << 16) | (ch(G(p)) << 8) | ch(B(p));
}

}  // namespace Vt4Raster
