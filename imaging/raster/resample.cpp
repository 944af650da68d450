// Stretched drawing: two separable passes (horizontal into a ring of filtered rows, then
// vertical) over precomputed 14-bit fixed-point weights, in premultiplied form where a row
// holds any transparency. Affine drawing: a per-pixel inverse map with coverage at the edges,
// after a separable prefilter when the parallelogram shrinks the source.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define VT4_HAVE_AVX2_PATH 1
#endif

#include "imaging/raster/pixel_ops.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {
namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;

double Triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

struct Kernel {
  double (*fn)(double);
  double support;
  bool widen;  // prefilter: stretch the kernel by the reduction factor
};

Kernel KernelFor(int mode) {
  switch (ClampMode(mode)) {
    case kModeHighQuality:
    case kModeHighQualityBilinear:
      return {Triangle, 1.0, true};
    case kModeBicubic:
      return {CatmullRom, 2.0, false};
    case kModeHighQualityBicubic:
      return {CatmullRom, 2.0, true};
    default:
      return {Triangle, 1.0, false};  // 0, 1, 3 (5 never comes here)
  }
}

// The mapping of one axis: destination pixel X (centre X + 0.5) samples the source at
// u = src_pos + (X + 0.5 - dst_pos) * scale; taps are confined to [lo, hi).
struct Axis {
  double src_pos, dst_pos, scale;
  int lo, hi;
  double SourceAt(int x) const { return src_pos + (x + 0.5 - dst_pos) * scale; }
};

// Per output position: the first source index and |taps| weights summing to exactly kOne.
struct WeightTable {
  int taps = 0;
  std::vector<int32_t> start;
  std::vector<int16_t> w;
};

bool BuildWeights(const Axis& axis, int first_out, int count, const Kernel& k, WeightTable* t) {
  const double filter_scale = (k.widen && axis.scale > 1.0) ? axis.scale : 1.0;
  const double support = k.support * filter_scale;
  const int range = axis.hi - axis.lo;
  int taps = static_cast<int>(std::ceil(support * 2.0)) + 1;
  taps = std::min(taps, range);
  if (taps % 4 && (taps | 3) + 1 <= range)
    taps = (taps | 3) + 1;  // whole groups for the vector loop
  t->taps = taps;
  t->start.assign(count, 0);
  t->w.assign(static_cast<size_t>(count) * taps, 0);
  std::vector<double> acc(taps);
  for (int i = 0; i < count; ++i) {
    const double u = axis.SourceAt(first_out + i);
    const int j0 = static_cast<int>(std::floor(u - support - 0.5));
    const int j1 = static_cast<int>(std::ceil(u + support + 0.5));
    // Window of |taps| source pixels around u, inside [lo, hi).
    int start = static_cast<int>(std::floor(u - taps * 0.5 + 0.5));
    start = std::clamp(start, axis.lo, axis.hi - taps);
    std::fill(acc.begin(), acc.end(), 0.0);
    double sum = 0.0;
    for (int j = j0; j <= j1; ++j) {
      const double wj = k.fn((j + 0.5 - u) / filter_scale);
      if (wj == 0.0) continue;
      // Pixels beyond the edges repeat the edge pixel.
      const int jj = std::clamp(j, axis.lo, axis.hi - 1);
      const int slot = jj - start;
      if (slot < 0 || slot >= taps) continue;  // outside the window: negligible tail
      acc[slot] += wj;
      sum += wj;
    }
    if (sum == 0.0) {  // cannot happen for sane kernels; fall back to the nearest pixel
      const int jj = std::clamp(static_cast<int>(std::floor(u)), start, start + taps - 1);
      acc[jj - start] = sum = 1.0;
    }
    int16_t* w = &t->w[static_cast<size_t>(i) * taps];
    int total = 0, biggest = 0;
    for (int s = 0; s < taps; ++s) {
      w[s] = static_cast<int16_t>(std::lround(acc[s] / sum * kOne));
      total += w[s];
      if (w[s] > w[biggest]) biggest = s;
    }
    w[biggest] = static_cast<int16_t>(w[biggest] + (kOne - total));  // exact unit sum
    t->start[i] = start;
  }
  return true;
}

// ---- the two passes ------------------------------------------------------------------------

#if defined(__SSE2__)
inline __m128i PairWeights(const int16_t* w) {
  int32_t pair;
  std::memcpy(&pair, w, 4);
  return _mm_set1_epi32(pair);
}

void HorizontalRowSse2(const Pixel* src, int offset, Pixel* out, int n, const WeightTable& t) {
  const __m128i zero = _mm_setzero_si128();
  const int taps = t.taps;
  const int16_t* w = t.w.data();
  for (int i = 0; i < n; ++i, w += taps) {
    const Pixel* s = src + (t.start[i] - offset);
    __m128i acc0 = _mm_set1_epi32(1 << (kWeightBits - 1));
    __m128i acc1 = zero;
    int k = 0;
    for (; k + 3 < taps; k += 4) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
      __m128i lo = _mm_unpacklo_epi8(p, zero);             // px0 px1 as 16-bit
      __m128i hi = _mm_unpackhi_epi8(p, zero);             // px2 px3
      lo = _mm_unpacklo_epi16(lo, _mm_srli_si128(lo, 8));  // b0 b1 g0 g1 r0 r1 a0 a1
      hi = _mm_unpacklo_epi16(hi, _mm_srli_si128(hi, 8));
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(lo, PairWeights(w + k)));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(hi, PairWeights(w + k + 2)));
    }
    for (; k + 1 < taps; k += 2) {
      __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k));
      p = _mm_unpacklo_epi8(p, zero);
      p = _mm_unpacklo_epi16(p, _mm_srli_si128(p, 8));
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(p, PairWeights(w + k)));
    }
    if (k < taps) {
      __m128i p = _mm_cvtsi32_si128(static_cast<int>(s[k]));
      p = _mm_unpacklo_epi16(_mm_unpacklo_epi8(p, zero), zero);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(p, _mm_set1_epi32(static_cast<uint16_t>(w[k]))));
    }
    __m128i v = _mm_srai_epi32(_mm_add_epi32(acc0, acc1), kWeightBits);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    out[i] = static_cast<Pixel>(_mm_cvtsi128_si32(v));
  }
}

#if defined(VT4_HAVE_AVX2_PATH)
// One step of four taps: the pixels' bytes regrouped by channel, widened, times the weights.
__attribute__((target("avx2"), always_inline)) inline __m256i Avx2Step(const Pixel* s,
                                                                       const int16_t* wk,
                                                                       __m256i acc,
                                                                       __m128i by_channel) {
  const __m128i p =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), by_channel);
  int64_t quad;
  std::memcpy(&quad, wk, 8);
  return _mm256_add_epi32(acc,
                          _mm256_madd_epi16(_mm256_cvtepu8_epi16(p), _mm256_set1_epi64x(quad)));
}

// Four taps per step: the four pixels' bytes regrouped by channel (b0 b1 b2 b3 g0 ... a3),
// widened to 16 bits and multiplied by the four weights in pairs.
__attribute__((target("avx2"))) void HorizontalRowAvx2(const Pixel* src, int offset, Pixel* out,
                                                       int n, const WeightTable& t) {
  const __m128i by_channel = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  const int taps = t.taps;
  const int16_t* w = t.w.data();
  int i = 0;
  // Two outputs at a time: their sums ([b b g g | r r a a] each) are reduced together.
  for (; i + 1 < n; i += 2, w += 2 * taps) {
    const Pixel* s0 = src + (t.start[i] - offset);
    const Pixel* s1 = src + (t.start[i + 1] - offset);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int k = 0; k < taps; k += 4) {
      acc0 = Avx2Step(s0 + k, w + k, acc0, by_channel);
      acc1 = Avx2Step(s1 + k, w + taps + k, acc1, by_channel);
    }
    const __m256i h = _mm256_hadd_epi32(acc0, acc1);  // [b0 g0 b1 g1 | r0 a0 r1 a1]
    const __m128i lo = _mm256_castsi256_si128(h), hi = _mm256_extracti128_si256(h, 1);
    const __m128i v0 =
        _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(lo, hi), round), kWeightBits);
    const __m128i v1 =
        _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi64(lo, hi), round), kWeightBits);
    const __m128i v = _mm_packs_epi32(v0, v1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
  for (; i < n; ++i, w += taps) {
    const Pixel* s = src + (t.start[i] - offset);
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < taps; k += 4) acc = Avx2Step(s + k, w + k, acc, by_channel);
    const __m256i h = _mm256_hadd_epi32(acc, acc);  // [b g b g | r a r a]
    __m128i v = _mm_unpacklo_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    v = _mm_srai_epi32(_mm_add_epi32(v, round), kWeightBits);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    out[i] = static_cast<Pixel>(_mm_cvtsi128_si32(v));
  }
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

void HorizontalRow(const Pixel* src, int offset, Pixel* out, int n, const WeightTable& t) {
#if defined(VT4_HAVE_AVX2_PATH)
  if (t.taps % 4 == 0 && HaveAvx2()) return HorizontalRowAvx2(src, offset, out, n, t);
#endif
  HorizontalRowSse2(src, offset, out, n, t);
}

// |n4| is the row width rounded up to whole groups of four pixels; rows are 16-byte aligned.
void VerticalRow(const Pixel* const* rows, const int16_t* w, int taps, Pixel* out, int n4) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  for (int x = 0; x < n4; x += 4) {
    __m128i a0 = round, a1 = round, a2 = round, a3 = round;
    for (int k = 0; k < taps; k += 2) {
      const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      __m128i r1, wp;
      if (k + 1 < taps) {
        r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
        wp = PairWeights(w + k);
      } else {
        r1 = zero;
        wp = _mm_set1_epi32(static_cast<uint16_t>(w[k]));
      }
      const __m128i lo = _mm_unpacklo_epi8(r0, r1);
      const __m128i hi = _mm_unpackhi_epi8(r0, r1);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
    }
    const __m128i lo =
        _mm_packs_epi32(_mm_srai_epi32(a0, kWeightBits), _mm_srai_epi32(a1, kWeightBits));
    const __m128i hi =
        _mm_packs_epi32(_mm_srai_epi32(a2, kWeightBits), _mm_srai_epi32(a3, kWeightBits));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
  }
}
#else
inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void HorizontalRow(const Pixel* src, int offset, Pixel* out, int n, const WeightTable& t) {
  const int taps = t.taps;
  for (int i = 0; i < n; ++i) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src + (t.start[i] - offset));
    const int16_t* w = &t.w[static_cast<size_t>(i) * taps];
    int acc[4] = {1 << (kWeightBits - 1), 1 << (kWeightBits - 1), 1 << (kWeightBits - 1),
                  1 << (kWeightBits - 1)};
    for (int k = 0; k < taps; ++k)
      for (int c = 0; c < 4; ++c) acc[c] += s[k * 4 + c] * w[k];
    uint8_t* o = reinterpret_cast<uint8_t*>(out + i);
    for (int c = 0; c < 4; ++c) o[c] = Clamp8(acc[c] >> kWeightBits);
  }
}

void VerticalRow(const Pixel* const* rows, const int16_t* w, int taps, Pixel* out, int n4) {
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  for (int x = 0; x < n4 * 4; ++x) {
    int acc = 1 << (kWeightBits - 1);
    for (int k = 0; k < taps; ++k) acc += reinterpret_cast<const uint8_t*>(rows[k])[x] * w[k];
    o[x] = Clamp8(acc >> kWeightBits);
  }
}
#endif

// ---- scratch -------------------------------------------------------------------------------

using Scratch = std::unique_ptr<Pixel, AlignedDeleter>;

Scratch AllocPixels(size_t count) {
  const size_t bytes = ((count * 4) + 63) & ~size_t{63};
  return Scratch(static_cast<Pixel*>(AllocAligned64(bytes ? bytes : 64)));
}

// Premultiplies a row: c a / 255, rounded, as Premultiply does.
void PremultiplyRow(const Pixel* src, int n, Pixel* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
  const __m128i amask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i a32 = _mm_srli_epi32(s, 24);
    const __m128i a2 = _mm_or_si128(a32, _mm_slli_epi32(a32, 16));
    auto half = [&](__m128i v, __m128i a) {
      __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, a), c128);
      return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
    };
    const __m128i lo = half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi32(a2, a2));
    const __m128i hi = half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi32(a2, a2));
    const __m128i colour = _mm_andnot_si128(amask, _mm_packus_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_or_si128(colour, _mm_and_si128(s, amask)));
  }
#endif
  for (; i < n; ++i) out[i] = Premultiply(src[i]);
}

// Back to straight colour through a reciprocal table: round(c 255 / a) for c <= a, within
// one step of the exact quotient; colours above alpha (kernel overshoot) are clamped first.
struct Reciprocals {
  uint32_t r[256];
  Reciprocals() {
    r[0] = 0;
    for (int a = 1; a < 256; ++a) r[a] = static_cast<uint32_t>((255u * 65536u + a / 2) / a);
  }
};

void UnpremultiplyRow(Pixel* p, int n) {
  static const Reciprocals table;
  for (int i = 0; i < n; ++i) {
    const uint32_t v = p[i], a = v >> 24;
    if (a == 255) continue;
    if (a == 0) {
      p[i] = 0;
      continue;
    }
    const uint32_t k = table.r[a];
    auto ch = [&](uint32_t c) { return (std::min(c, a) * k + 32768) >> 16; };
    p[i] = (a << 24) | (ch((v >> 16) & 255) << 16) | (ch((v >> 8) & 255) << 8) | ch(v & 255);
  }
}

// How a source row must be filtered. Colours mix correctly only when weighted by alpha, so
// rows are premultiplied first, except while every row seen so far has one alpha value (every
// opaque picture): then straight colours mix exactly and keep their full precision even at low
// alpha. Opaque rows are the same in both forms.
struct RowAlpha {
  bool uniform;  // every pixel has the alpha |want|
  bool opaque;   // every pixel has alpha 255
};

RowAlpha CheckRow(const Pixel* row, int n, Pixel want) {
  Pixel all = 0xFF000000u, diff = 0;
  int x = 0;
#if defined(__SSE2__)
  const __m128i amask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i wantv = _mm_set1_epi32(static_cast<int>(want));
  __m128i andv = amask, diffv = _mm_setzero_si128();
  for (; x + 4 <= n; x += 4) {
    const __m128i v =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), amask);
    andv = _mm_and_si128(andv, v);
    diffv = _mm_or_si128(diffv, _mm_xor_si128(v, wantv));
  }
  alignas(16) Pixel a4[4], d4[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(a4), andv);
  _mm_store_si128(reinterpret_cast<__m128i*>(d4), diffv);
  for (int i = 0; i < 4; ++i) {
    all &= a4[i];
    diff |= d4[i];
  }
#endif
  for (; x < n; ++x) {
    all &= row[x];
    diff |= (row[x] & 0xFF000000u) ^ want;
  }
  return {diff == 0, all == 0xFF000000u};
}

// Coverage (0..256) of destination pixel x by the span [pos, pos + len).
int Coverage(int x, double pos, double len) {
  const double c = std::min<double>(x + 1, pos + len) - std::max<double>(x, pos);
  if (c >= 1.0) return 256;
  if (c <= 0.0) return 0;
  return static_cast<int>(std::lround(c * 256.0));
}

// Writes one finished row (non-premultiplied) into the destination with per-pixel factors.
void ComposeRow(Pixel* dst, Pixel* row, int n, const uint8_t* factor, bool all_full, Composite op) {
  if (all_full) {
    if (op == Composite::SourceCopy)
      std::memcpy(dst, row, static_cast<size_t>(n) * 4);
    else
      OverRow(dst, row, n, 255);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const Pixel s = ScaleAlpha(row[i], factor[i]);
    if (op == Composite::SourceCopy) {
      if (factor[i] != 0) dst[i] = s;
    } else {
      dst[i] = OverPixel(dst[i], s);
    }
  }
}

struct Plan {
  RectI out;  // destination pixels touched
  Axis ax, ay;
  std::vector<uint8_t> factor_x;  // alpha x coverage per column, before the row coverage
  std::vector<int> cov_y;
  int alpha;
  bool all_x_full;  // every column factor is 255
};

bool MakePlan(const CBitmap& dst, const CBitmap& src, RectF sr, RectF dr, const DrawOptions& o,
              Plan* p) {
  if (!(dr.w > 0) || !(dr.h > 0) || !(sr.w > 0) || !(sr.h > 0)) return false;
  if (!std::isfinite(dr.x) || !std::isfinite(dr.y) || !std::isfinite(dr.w) ||
      !std::isfinite(dr.h) || !std::isfinite(sr.x) || !std::isfinite(sr.y) ||
      !std::isfinite(sr.w) || !std::isfinite(sr.h))
    return false;
  p->alpha = std::clamp(o.alpha, 0, 255);
  if (p->alpha == 0) return false;
  const int sx0 = std::max(0, static_cast<int>(std::floor(sr.x)));
  const int sy0 = std::max(0, static_cast<int>(std::floor(sr.y)));
  const int sx1 = static_cast<int>(std::min<double>(src.Width(), std::ceil(double{sr.x} + sr.w)));
  const int sy1 = static_cast<int>(std::min<double>(src.Height(), std::ceil(double{sr.y} + sr.h)));
  if (sx1 <= sx0 || sy1 <= sy0) return false;
  const double fx0 = std::max(-1e9, std::floor(double{dr.x}));
  const double fy0 = std::max(-1e9, std::floor(double{dr.y}));
  const double fx1 = std::min(1e9, std::ceil(double{dr.x} + dr.w));
  const double fy1 = std::min(1e9, std::ceil(double{dr.y} + dr.h));
  RectI r{static_cast<int>(fx0), static_cast<int>(fy0), static_cast<int>(fx1 - fx0),
          static_cast<int>(fy1 - fy0)};
  r = Intersect(r, {0, 0, dst.Width(), dst.Height()});
  if (o.clip) r = Intersect(r, *o.clip);
  if (r.w <= 0 || r.h <= 0) return false;
  p->out = r;
  p->ax = {sr.x, dr.x, double{sr.w} / dr.w, sx0, sx1};
  p->ay = {sr.y, dr.y, double{sr.h} / dr.h, sy0, sy1};
  p->factor_x.resize(r.w);
  for (int i = 0; i < r.w; ++i)
    p->factor_x[i] = static_cast<uint8_t>((Coverage(r.x + i, dr.x, dr.w) * p->alpha + 128) >> 8);
  p->all_x_full =
      std::all_of(p->factor_x.begin(), p->factor_x.end(), [](uint8_t v) { return v == 255; });
  p->cov_y.resize(r.h);
  for (int j = 0; j < r.h; ++j) p->cov_y[j] = Coverage(r.y + j, dr.y, dr.h);
  return true;
}

// Per-pixel factors of one row; true when all are 255.
bool RowFactors(const Plan& p, int j, std::vector<uint8_t>* f) {
  const int cy = p.cov_y[j];
  if (cy == 256 && p.all_x_full) return true;
  bool full = true;
  for (int i = 0; i < p.out.w; ++i) {
    const uint8_t v = static_cast<uint8_t>((p.factor_x[i] * cy + 128) >> 8);
    (*f)[i] = v;
    full &= v == 255;
  }
  return full;
}

ImageStatus DrawNearest(CBitmap& dst, const CBitmap& src, const Plan& p, Composite op) {
  std::vector<int> xi(p.out.w);
  for (int i = 0; i < p.out.w; ++i)
    xi[i] =
        std::clamp(static_cast<int>(std::floor(p.ax.SourceAt(p.out.x + i))), p.ax.lo, p.ax.hi - 1);
  Scratch row = AllocPixels(p.out.w);
  if (!row) return ImageStatus::OutOfMemory;
  std::vector<uint8_t> f(p.out.w);
  for (int j = 0; j < p.out.h; ++j) {
    if (WorkExpired()) return ImageStatus::Aborted;
    const int y = p.out.y + j;
    const int sy = std::clamp(static_cast<int>(std::floor(p.ay.SourceAt(y))), p.ay.lo, p.ay.hi - 1);
    const Pixel* s = src.Row(sy);
    Pixel* r = row.get();
    for (int i = 0; i < p.out.w; ++i) r[i] = s[xi[i]];
    const bool full = RowFactors(p, j, &f);
    ComposeRow(dst.Row(y) + p.out.x, r, p.out.w, f.data(), full, op);
  }
  return ImageStatus::Ok;
}

ImageStatus DrawFiltered(CBitmap& dst, const CBitmap& src, const Plan& p, int mode, Composite op) {
  const Kernel k = KernelFor(mode);
  WeightTable tx, ty;
  BuildWeights(p.ax, p.out.x, p.out.w, k, &tx);
  BuildWeights(p.ay, p.out.y, p.out.h, k, &ty);
  const int n = p.out.w;
  const int n4 = (n + 3) & ~3;
  const int taps = ty.taps;
  // Ring of horizontally filtered source rows: row r lives in slot r % taps. The windows'
  // starts never decrease, so each source row is filtered once.
  Scratch ring = AllocPixels(static_cast<size_t>(n4) * taps);
  Scratch pre = AllocPixels(static_cast<size_t>(p.ax.hi - p.ax.lo));
  Scratch out = AllocPixels(n4);
  if (!ring || !pre || !out) return ImageStatus::OutOfMemory;
  std::memset(ring.get(), 0, static_cast<size_t>(n4) * taps * 4);
  // Weight-table indices are absolute source columns; a premultiplied row copy starts at lo.
  const int lo = p.ax.lo, len = p.ax.hi - p.ax.lo;
  const Pixel want = src.Row(ty.start.front())[lo] & 0xFF000000u;
  bool straight = true;  // no row with another alpha seen yet
  auto filter_row = [&](int r, bool premultiply) {
    const Pixel* srow = src.Row(r);
    Pixel* slot = ring.get() + static_cast<size_t>(r % taps) * n4;
    if (!premultiply) {
      HorizontalRow(srow, 0, slot, n, tx);
      return;
    }
    Pixel* pm = pre.get();
    PremultiplyRow(srow + lo, len, pm);
    HorizontalRow(pm, lo, slot, n, tx);
  };
  std::vector<const Pixel*> rows(taps);
  std::vector<uint8_t> f(n);
  int have_lo = 0, have_hi = 0;  // source rows [have_lo, have_hi) are in the ring
  for (int j = 0; j < p.out.h; ++j) {
    if (WorkExpired()) return ImageStatus::Aborted;
    const int s0 = ty.start[j];
    if (s0 >= have_hi || s0 < have_lo) have_lo = have_hi = s0;
    for (int r = std::max(have_hi, s0); r < s0 + taps; ++r) {
      const RowAlpha ra = CheckRow(src.Row(r) + lo, len, want);
      if (straight && !ra.uniform) {
        // From here on rows of different alpha meet: the rows already filtered straight are
        // filtered again in premultiplied form. Output rows made so far mixed only rows of
        // the one alpha, for which both forms agree.
        straight = false;
        for (int q = s0; q < r; ++q) filter_row(q, true);
      }
      filter_row(r, !straight && !ra.opaque);
    }
    have_hi = s0 + taps;
    have_lo = s0;
    for (int t = 0; t < taps; ++t) rows[t] = ring.get() + static_cast<size_t>((s0 + t) % taps) * n4;
    Pixel* o = out.get();
    VerticalRow(rows.data(), &ty.w[static_cast<size_t>(j) * taps], taps, o, n4);
    if (!straight) UnpremultiplyRow(o, n);
    const bool full = RowFactors(p, j, &f);
    ComposeRow(dst.Row(p.out.y + j) + p.out.x, o, n, f.data(), full, op);
  }
  return ImageStatus::Ok;
}

}  // namespace

ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF src_rect, RectF dst_rect,
                          const DrawOptions& options) {
  Plan plan;
  if (!MakePlan(dst, src, src_rect, dst_rect, options, &plan)) return ImageStatus::Ok;
  if (ClampMode(options.mode) == kModeNearest)
    return DrawNearest(dst, src, plan, options.composite);
  return DrawFiltered(dst, src, plan, options.mode, options.composite);
}

ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF dst_rect,
                          const DrawOptions& options) {
  return DrawStretched(
      dst, src, RectF{0, 0, static_cast<float>(src.Width()), static_cast<float>(src.Height())},
      dst_rect, options);
}

ImageStatus Resample(const CBitmap& src, int w, int h, int mode, std::unique_ptr<CBitmap>* out) {
  if (w <= 0 || h <= 0) return ImageStatus::InvalidParameter;
  auto bmp = CBitmap::Create(w, h);
  if (!bmp) return ImageStatus::OutOfMemory;
  DrawOptions o;
  o.mode = mode;
  o.composite = Composite::SourceCopy;
  ImageStatus s =
      DrawStretched(*bmp, src, RectF{0, 0, static_cast<float>(w), static_cast<float>(h)}, o);
  if (s != ImageStatus::Ok) return s;
  *out = std::move(bmp);
  return ImageStatus::Ok;
}

// ---- affine drawing ----------------------------------------------------------------------

namespace {

struct Sample {
  float a = 0, r = 0, g = 0, b = 0;  // premultiplied sums
  void Add(Pixel p, float w) {
    const float pa = A(p) * w;
    a += pa;
    r += R(p) * pa;
    g += G(p) * pa;
    b += B(p) * pa;
  }
  Pixel Finish() const {
    if (a <= 0.5f) return 0;
    const float inv = 1.0f / a;
    auto c = [&](float v) {
      return static_cast<uint32_t>(std::clamp(v * inv + 0.5f, 0.0f, 255.0f));
    };
    return Argb(static_cast<uint32_t>(std::min(a + 0.5f, 255.0f)), c(r), c(g), c(b));
  }
};

float CatmullRomF(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}
inline int RoundToInt(float v) { return static_cast<int>(v + (v >= 0.0f ? 0.5f : -0.5f)); }

// Catmull-Rom over the 4 x 4 neighbourhood of an opaque source, away from its edges: each row
// of four pixels is one 16-byte load filtered horizontally in 16-bit fixed point; the four
// row sums are combined in floating point.
Pixel CubicOpaqueInterior(const CBitmap& src, int i0, int j0, float fx, float fy) {
  int16_t wx[4];
  float wy[4];
  int total = 0;
  for (int t = 0; t < 4; ++t) {
    wx[t] = static_cast<int16_t>(RoundToInt(CatmullRomF(fx - (t - 1)) * kOne));
    total += wx[t];
    wy[t] = CatmullRomF(fy - (t - 1));
  }
  wx[1] = static_cast<int16_t>(wx[1] + kOne - total);
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Pairs built in registers: loading them back from the 16-bit stores would stall.
  auto pair = [](int16_t lo, int16_t hi) {
    return _mm_set1_epi32(static_cast<int>(
        static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
  };
  const __m128i w01 = pair(wx[0], wx[1]), w23 = pair(wx[2], wx[3]);
  __m128 sum = _mm_setzero_ps();
  for (int b = 0; b < 4; ++b) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.Row(j0 - 1 + b) + i0 - 1));
    __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    lo = _mm_unpacklo_epi16(lo, _mm_srli_si128(lo, 8));
    hi = _mm_unpacklo_epi16(hi, _mm_srli_si128(hi, 8));
    const __m128i row = _mm_add_epi32(_mm_madd_epi16(lo, w01), _mm_madd_epi16(hi, w23));
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(row), _mm_set1_ps(wy[b])));
  }
  __m128i r = _mm_cvtps_epi32(_mm_mul_ps(sum, _mm_set1_ps(1.0f / kOne)));
  r = _mm_packs_epi32(r, r);
  r = _mm_packus_epi16(r, r);
  return static_cast<Pixel>(_mm_cvtsi128_si32(r)) | 0xFF000000u;
#else
  float c[4] = {0, 0, 0, 0};
  for (int b = 0; b < 4; ++b) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(src.Row(j0 - 1 + b) + i0 - 1);
    for (int ch = 0; ch < 4; ++ch) {
      int h = 0;
      for (int a = 0; a < 4; ++a) h += row[a * 4 + ch] * wx[a];
      c[ch] += h * wy[b];
    }
  }
  auto q = [&](float v) {
    return static_cast<uint32_t>(std::clamp(v / kOne + 0.5f, 0.0f, 255.0f));
  };
  return Argb(255, q(c[2]), q(c[1]), q(c[0]));
#endif
}

}  // namespace

ImageStatus DrawParallelogram(CBitmap& dst, const CBitmap& src, PointF upper_left,
                              PointF upper_right, PointF lower_left, const DrawOptions& options) {
  const int alpha = std::clamp(options.alpha, 0, 255);
  const int mode = ClampMode(options.mode);
  if (alpha == 0) return ImageStatus::Ok;
  const double sw = src.Width(), sh = src.Height();
  const double ex_x = (upper_right.x - upper_left.x) / sw,
               ex_y = (upper_right.y - upper_left.y) / sw;
  const double ey_x = (lower_left.x - upper_left.x) / sh, ey_y = (lower_left.y - upper_left.y) / sh;
  const double det = ex_x * ey_y - ex_y * ey_x;
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return ImageStatus::Ok;
  const double len_x = std::hypot(ex_x, ex_y) * sw, len_y = std::hypot(ey_x, ey_y) * sh;

  // A shrinking high-quality draw first reduces the source with the separable prefilter.
  const bool hq = mode == kModeHighQuality || mode == kModeHighQualityBilinear ||
                  mode == kModeHighQualityBicubic;
  if (hq && (len_x < sw * 0.999 || len_y < sh * 0.999)) {
    const int nw = len_x < sw ? std::max(1, static_cast<int>(std::lround(len_x))) : src.Width();
    const int nh = len_y < sh ? std::max(1, static_cast<int>(std::lround(len_y))) : src.Height();
    if (nw != src.Width() || nh != src.Height()) {
      std::unique_ptr<CBitmap> reduced;
      ImageStatus s = Resample(src, nw, nh, mode, &reduced);
      if (s != ImageStatus::Ok) return s;
      DrawOptions o = options;
      o.mode = mode == kModeHighQualityBicubic ? kModeBicubic : kModeBilinear;
      return DrawParallelogram(dst, *reduced, upper_left, upper_right, lower_left, o);
    }
  }

  // Bounding box of the four corners.
  const double cx[4] = {upper_left.x, upper_right.x, lower_left.x,
                        upper_right.x + lower_left.x - upper_left.x};
  const double cy[4] = {upper_left.y, upper_right.y, lower_left.y,
                        upper_right.y + lower_left.y - upper_left.y};
  const double bx0 = std::max(-1e9, std::floor(*std::min_element(cx, cx + 4)));
  const double bx1 = std::min(1e9, std::ceil(*std::max_element(cx, cx + 4)));
  const double by0 = std::max(-1e9, std::floor(*std::min_element(cy, cy + 4)));
  const double by1 = std::min(1e9, std::ceil(*std::max_element(cy, cy + 4)));
  RectI box{static_cast<int>(bx0), static_cast<int>(by0), static_cast<int>(bx1 - bx0),
            static_cast<int>(by1 - by0)};
  box = Intersect(box, {0, 0, dst.Width(), dst.Height()});
  if (options.clip) box = Intersect(box, *options.clip);
  if (box.w <= 0 || box.h <= 0) return ImageStatus::Ok;

  // Destination pixels per source unit across each pair of edges (for coverage).
  const double adet = std::fabs(det);
  const double per_u = adet / std::hypot(ey_x, ey_y);
  const double per_v = adet / std::hypot(ex_x, ex_y);
  const double du_dx = ey_y / det, dv_dx = -ex_y / det;
  const int iw = src.Width(), ih = src.Height();
  const bool opaque = IsOpaque(src);  // straight colours then mix exactly, in integers
  for (int y = box.y; y < box.y + box.h; ++y) {
    if (WorkExpired()) return ImageStatus::Aborted;
    Pixel* drow = dst.Row(y);
    const double py = y + 0.5 - upper_left.y;
    const double px0 = box.x + 0.5 - upper_left.x;
    const double u0 = (px0 * ey_y - py * ey_x) / det;
    const double v0 = (ex_x * py - ex_y * px0) / det;
    // The span of this row where the coverage can be positive: u in (-mu, sw + mu) and v in
    // (-mv, sh + mv), each linear in x.
    double xa = 0, xb = box.w;
    auto limit = [&](double c0, double dc, double lo, double hi) {
      if (std::fabs(dc) < 1e-12) {
        if (c0 <= lo || c0 >= hi) xb = -1;
        return;
      }
      double t0 = (lo - c0) / dc, t1 = (hi - c0) / dc;
      if (t0 > t1) std::swap(t0, t1);
      xa = std::max(xa, t0);
      xb = std::min(xb, t1);
    };
    limit(u0, du_dx, -0.5 / per_u, sw + 0.5 / per_u);
    limit(v0, dv_dx, -0.5 / per_v, sh + 0.5 / per_v);
    if (xb < xa) continue;
    const int first = std::max(0, static_cast<int>(std::floor(xa)) - 1);
    const int last = std::min(box.w, static_cast<int>(std::ceil(xb)) + 1);
    double u = u0 + du_dx * first, v = v0 + dv_dx * first;
    for (int x = box.x + first; x < box.x + last; ++x, u += du_dx, v += dv_dx) {
      const double cu = std::clamp(std::min(u, sw - u) * per_u + 0.5, 0.0, 1.0);
      const double cv = std::clamp(std::min(v, sh - v) * per_v + 0.5, 0.0, 1.0);
      const double cov = cu * cv;
      if (cov <= 0.0) continue;
      const float su = static_cast<float>(std::clamp(u, 0.0, sw)) - 0.5f;
      const float sv = static_cast<float>(std::clamp(v, 0.0, sh)) - 0.5f;
      Pixel p = 0;
      if (mode == kModeNearest) {
        p = src.At(std::clamp(static_cast<int>(std::floor(su + 0.5f)), 0, iw - 1),
                   std::clamp(static_cast<int>(std::floor(sv + 0.5f)), 0, ih - 1));
      } else {
        const bool cubic = mode == kModeBicubic || mode == kModeHighQualityBicubic;
        const int i0 = static_cast<int>(std::floor(su)), j0 = static_cast<int>(std::floor(sv));
        const float fx = su - i0, fy = sv - j0;
        Sample acc;
        const bool fast = cubic && opaque && i0 >= 1 && i0 + 2 < iw && j0 >= 1 && j0 + 2 < ih;
        if (fast) {
          p = CubicOpaqueInterior(src, i0, j0, fx, fy);
        } else if (cubic) {
          float wx[4], wy[4];
          for (int t = 0; t < 4; ++t) {
            wx[t] = CatmullRomF(fx - (t - 1));
            wy[t] = CatmullRomF(fy - (t - 1));
          }
          for (int b = 0; b < 4; ++b) {
            const Pixel* row = src.Row(std::clamp(j0 - 1 + b, 0, ih - 1));
            for (int a = 0; a < 4; ++a)
              acc.Add(row[std::clamp(i0 - 1 + a, 0, iw - 1)], wx[a] * wy[b]);
          }
        } else {
          const int xa = std::clamp(i0, 0, iw - 1), xb = std::clamp(i0 + 1, 0, iw - 1);
          const Pixel* r0 = src.Row(std::clamp(j0, 0, ih - 1));
          const Pixel* r1 = src.Row(std::clamp(j0 + 1, 0, ih - 1));
          acc.Add(r0[xa], (1 - fx) * (1 - fy));
          acc.Add(r0[xb], fx * (1 - fy));
          acc.Add(r1[xa], (1 - fx) * fy);
          acc.Add(r1[xb], fx * fy);
        }
        if (!fast) p = acc.Finish();
      }
      const uint32_t factor = cov >= 1.0 ? static_cast<uint32_t>(alpha)
                                         : static_cast<uint32_t>(std::lround(cov * alpha));
      const Pixel s = ScaleAlpha(p, factor);
      if (options.composite == Composite::SourceCopy) {
        if (factor != 0) drow[x] = s;
      } else {
        drow[x] = OverPixel(drow[x], s);
      }
    }
  }
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
