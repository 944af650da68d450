// Internal pixel arithmetic shared by the raster sources: exact divisions by 255, source-over
// of non-premultiplied pixels, premultiplication. Not part of the public raster interface.
#pragma once
#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/raster/bitmap.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {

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
  const uint32_t dw = da * inv;    // destination weight, <= 65025
  const uint32_t sw = sa * 255;    // source weight
  const uint32_t total = sw + dw;  // = ra * 255, > 0
  const uint32_t ra = Div255Round(total);
  // Below 2^26 throughout, so 32-bit divisions suffice.
  const uint32_t half = total / 2;
  auto ch = [&](uint32_t s, uint32_t d) { return (s * sw + d * dw + half) / total; };
  return (ra << 24) | (ch(R(src), R(dst)) << 16) | (ch(G(src), G(dst)) << 8) | ch(B(src), B(dst));
}

inline Pixel ScaleAlpha(Pixel p, uint32_t factor) {
  return (p & 0x00FFFFFFu) | (Div255Round(A(p) * factor) << 24);
}

#if defined(__SSE2__)
// Four pixels onto an opaque destination: rc = (sc sa + dc (255 - sa)) / 255, rounded, the
// same arithmetic as OverPixel's opaque case, in 16-bit lanes.
inline __m128i OverOpaque4(__m128i d, __m128i s, __m128i sa32) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128);
  const __m128i sa2 = _mm_or_si128(sa32, _mm_slli_epi32(sa32, 16));  // alpha in both halves
  const __m128i a_lo = _mm_unpacklo_epi32(sa2, sa2), a_hi = _mm_unpackhi_epi32(sa2, sa2);
  auto half = [&](__m128i sv, __m128i dv, __m128i a) {
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(sv, a), _mm_mullo_epi16(dv, _mm_sub_epi16(c255, a)));
    x = _mm_add_epi16(x, c128);
    return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
  };
  const __m128i lo = half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), a_lo);
  const __m128i hi = half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), a_hi);
  return _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}
#endif

// Source-over of a row; factor scales the source alpha (255 = as is).
inline void OverRow(Pixel* dst, const Pixel* src, int n, uint32_t factor) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i amask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i f = _mm_set1_epi32(static_cast<int>(factor));
  const __m128i c128 = _mm_set1_epi32(128);
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i sa = _mm_srli_epi32(s, 24);
    if (factor != 255) {  // round(sa * factor / 255); the product fits the low 16 bits
      __m128i x = _mm_add_epi32(_mm_mullo_epi16(sa, f), c128);
      sa = _mm_srli_epi32(_mm_add_epi32(x, _mm_srli_epi32(x, 8)), 8);
    }
    const int full = _mm_movemask_epi8(_mm_cmpeq_epi32(sa, _mm_set1_epi32(255)));
    if (full == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), s);
      continue;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(sa, _mm_setzero_si128())) == 0xFFFF) continue;
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(d, amask), amask)) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), OverOpaque4(d, s, sa));
      continue;
    }
    for (int k = i; k < i + 4; ++k)
      dst[k] = OverPixel(dst[k], factor == 255 ? src[k] : ScaleAlpha(src[k], factor));
  }
#endif
  for (; i < n; ++i)
    dst[i] = OverPixel(dst[i], factor == 255 ? src[i] : ScaleAlpha(src[i], factor));
}

inline Pixel Premultiply(Pixel p) {
  const uint32_t a = A(p);
  if (a == 255) return p;
  if (a == 0) return 0;
  return (a << 24) | (Div255Round(R(p) * a) << 16) | (Div255Round(G(p) * a) << 8) |
         Div255Round(B(p) * a);
}

// Premultiplied back to straight colour; colours above alpha (kernel overshoot) are clamped.
inline Pixel Unpremultiply(Pixel p) {
  const uint32_t a = A(p);
  if (a == 255) return p;
  if (a == 0) return 0;
  auto ch = [a](uint32_t c) {
    c = std::min(c, a);
    return (c * 255 + a / 2) / a;
  };
  return (a << 24) | (ch(R(p)) << 16) | (ch(G(p)) << 8) | ch(B(p));
}

}  // namespace vt4::imaging
