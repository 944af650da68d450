#include "imaging/colour/colour_matrix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "imaging/colour/fixed_matrix.h"
#include "imaging/colour/simd.h"

namespace vt4::imaging {
namespace {

// Luminance weights that keep perceived brightness when saturation or hue change.
constexpr float kLumR = 0.3086f, kLumG = 0.6094f, kLumB = 0.082f;

CColorMatrix ZeroMatrix() { return CColorMatrix{}; }

// Rotation about the grey axis that keeps luminance: hue(φ) = P × R(φ, 1, 0) × Q.
struct CHueBasis {
  CColorMatrix p, q;
};

CHueBasis MakeHueBasis() {
  CHueBasis h;
  h.p = Multiply(RotationMatrix(45.0f, 2, 1), RotationMatrix(-35.0f, 0, 2));
  float l[3];
  for (int k = 0; k < 3; ++k) l[k] = kLumR * h.p[0][k] + kLumG * h.p[1][k] + kLumB * h.p[2][k];
  const float sr = l[0] / l[2], sg = l[1] / l[2];
  CColorMatrix shear = IdentityMatrix();
  shear[0][2] = sr;
  shear[1][2] = sg;
  h.p = Multiply(h.p, shear);
  CColorMatrix unshear = IdentityMatrix();
  unshear[0][2] = -sr;
  unshear[1][2] = -sg;
  h.q = Multiply(Multiply(unshear, RotationMatrix(35.0f, 0, 2)), RotationMatrix(-45.0f, 2, 1));
  return h;
}

// Made once, on first use; the language guarantees other threads see it only when complete.
const CHueBasis& HueBasis() {
  static const CHueBasis basis = MakeHueBasis();
  return basis;
}

CColorMatrix ColourOnly(const float rows[3][3]) {
  CColorMatrix m = ZeroMatrix();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = rows[i][j];
  m[3][3] = 1.0f;
  m[4][4] = 1.0f;
  return m;
}

using Lut = std::array<uint8_t, 256>;

// Maps the three colour channels through |lut|, alpha untouched.
inline Pixel Lookup(Pixel p, const Lut& lut) {
  return (p & 0xFF000000u) | uint32_t{lut[(p >> 16) & 0xFF]} << 16 |
         uint32_t{lut[(p >> 8) & 0xFF]} << 8 | lut[p & 0xFF];
}

}  // namespace

CColorMatrix RotationMatrix(float degrees, int x, int y) {
  const float radians = degrees * (std::numbers::pi_v<float> / 180.0f);
  const float c = std::cos(radians), s = std::sin(radians);
  CColorMatrix m = IdentityMatrix();
  m[x][x] = c;
  m[y][y] = c;
  m[y][x] = s;
  m[x][y] = -s;
  return m;
}

CColorMatrix AdjustMatrix(int contrast, int brightness, int saturation, int hue) {
  contrast = std::clamp(contrast, -100, 100);
  brightness = std::clamp(brightness, -100, 100);
  saturation = std::clamp(saturation, -100, 100);
  hue = std::clamp(hue, -100, 100);

  // Contrast scales around mid-grey.
  float f = (contrast + 100) / 100.0f;
  f *= f;
  const float o = (1.0f - f) * 0.5f;
  CColorMatrix c = ZeroMatrix();
  c[0][0] = c[1][1] = c[2][2] = f;
  c[3][3] = c[4][4] = 1.0f;
  c[4][0] = c[4][1] = c[4][2] = o;

  CColorMatrix b = IdentityMatrix();
  b[4][0] = b[4][1] = b[4][2] = brightness / 100.0f;

  const float s = (saturation + 100) / 100.0f;
  const float w[3] = {(1.0f - s) * kLumR, (1.0f - s) * kLumG, (1.0f - s) * kLumB};
  CColorMatrix sat = IdentityMatrix();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sat[i][j] = w[i] + (i == j ? s : 0.0f);

  const CHueBasis& basis = HueBasis();
  CColorMatrix m = Multiply(Multiply(c, b), sat);
  m = Multiply(m, basis.p);
  m = Multiply(m, RotationMatrix(hue * 1.8f, 1, 0));
  return Multiply(m, basis.q);
}

std::optional<float> AdjustGamma(int gamma) {
  gamma = std::clamp(gamma, -100, 100);
  if (gamma == 0) return std::nullopt;
  const float g = (gamma + 100) / 100.0f;
  return g * g;
}

CColorMatrix GainMatrix(int red, int green, int blue) {
  CColorMatrix m = ZeroMatrix();
  m[0][0] = 1.0f + std::clamp(red, -100, 100) / 100.0f;
  m[1][1] = 1.0f + std::clamp(green, -100, 100) / 100.0f;
  m[2][2] = 1.0f + std::clamp(blue, -100, 100) / 100.0f;
  m[3][3] = m[4][4] = 1.0f;
  m[4][0] = m[4][1] = m[4][2] = 0.0001f;
  return m;
}

const CColorMatrix& GrayMatrix() {
  static constexpr float kRows[3][3] = {
      {0.3f, 0.3f, 0.3f}, {0.59f, 0.59f, 0.59f}, {0.11f, 0.11f, 0.11f}};
  static const CColorMatrix m = ColourOnly(kRows);
  return m;
}

const CColorMatrix& SepiaMatrix() {
  static constexpr float kRows[3][3] = {
      {0.393f, 0.349f, 0.272f}, {0.769f, 0.686f, 0.534f}, {0.189f, 0.168f, 0.131f}};
  static const CColorMatrix m = ColourOnly(kRows);
  return m;
}

const CColorMatrix& NegativeMatrix() {
  // The 0.01 blue-to-green element is part of the command's known output (cyan gives green 2..3).
  static constexpr float kRows[3][3] = {
      {-1.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, {0.0f, 0.01f, -1.0f}};
  static const CColorMatrix m = [] {
    CColorMatrix n = ColourOnly(kRows);
    n[4][0] = n[4][1] = n[4][2] = 1.0f;
    return n;
  }();
  return m;
}

namespace {

// Eight pixels at a time, channels as planes, in the compiler's generic vectors: one build for
// the baseline processor and one for AVX2, picked at run time, with the same arithmetic (no
// contraction into fused multiply-adds in ISO mode), so the same results.
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint32_t U8 __attribute__((vector_size(32)));

// kAlphaPasses: the matrix neither reads alpha into the colours nor changes it, so its column
// and row are skipped and alpha is copied.
// The body is inlined into one multiversioned function per case: clang cannot multiversion
// a template.
template <bool kAlphaPasses>
inline __attribute__((always_inline)) void TransformPixelsBody(Pixel* px, size_t n,
                                                               const CColorMatrix& m) {
  F8 k[5][4];  // k[input][output]; channels stay in 0..255, so the translation row is scaled
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) {
      const float v = m[i][j] * (i == 4 ? 255.0f : 1.0f);
      k[i][j] = F8{v, v, v, v, v, v, v, v};
    }
  const F8 lo = {}, hi = F8{} + 255.0f, half = F8{} + 0.5f;
  auto eight = [&](Pixel* p) {
    U8 v;
    std::memcpy(&v, p, sizeof v);
    const F8 c[4] = {__builtin_convertvector((I8)((v >> 16) & 0xFF), F8),
                     __builtin_convertvector((I8)((v >> 8) & 0xFF), F8),
                     __builtin_convertvector((I8)(v & 0xFF), F8),
                     __builtin_convertvector((I8)(v >> 24), F8)};  // r, g, b, a
    U8 out = kAlphaPasses ? (v & 0xFF000000u) : U8{};
    constexpr int kShift[4] = {16, 8, 0, 24};
#pragma GCC unroll 4
    for (int j = 0; j < (kAlphaPasses ? 3 : 4); ++j) {
      F8 s = c[0] * k[0][j] + c[1] * k[1][j];
      s = s + c[2] * k[2][j];
      if constexpr (!kAlphaPasses) s = s + c[3] * k[3][j];
      s = s + k[4][j];
      s = s > lo ? s : lo;
      s = s < hi ? s : hi;
      out |= (U8)(__builtin_convertvector(s + half, I8)) << kShift[j];  // rounds, s >= 0
    }
    std::memcpy(p, &out, sizeof out);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) eight(px + i);
  if (i < n) {  // the last pixels through a small buffer, with the same arithmetic
    Pixel tail[8] = {};
    std::copy(px + i, px + n, tail);
    eight(tail);
    std::copy(tail, tail + (n - i), px + i);
  }
}

// The clones are chosen by an ifunc resolver, which runs before the thread sanitizer's runtime
// is up and crashes when instrumented: that build keeps the default code alone.
#if defined(__SANITIZE_THREAD__)
#define VT4_AVX2_CLONES
#else
#define VT4_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

VT4_AVX2_CLONES void TransformPixelsAlphaPasses(Pixel* px, size_t n, const CColorMatrix& m) {
  TransformPixelsBody<true>(px, n, m);
}

VT4_AVX2_CLONES void TransformPixelsAll(Pixel* px, size_t n, const CColorMatrix& m) {
  TransformPixelsBody<false>(px, n, m);
}

}  // namespace

void ApplyColorMatrix(imaging::CBitmap& bitmap, const CColorMatrix& matrix,
                      std::optional<float> gamma) {
  Lut lut;
  if (gamma) {
    // The exponent only sees the 8-bit matrix result, so one table serves the whole image.
    lut[0] = 0;  // 0^g stays 0, also in the limit g -> 0
    for (int c = 1; c < 256; ++c)
      lut[c] = static_cast<uint8_t>(std::lround(255.0f * std::pow(c / 255.0f, *gamma)));
  }
  CFixedMatrix fixed;
  const bool use_fixed = MakeFixedMatrix(matrix, &fixed);
  const bool alpha_passes = matrix[3][0] == 0 && matrix[3][1] == 0 && matrix[3][2] == 0 &&
                            matrix[0][3] == 0 && matrix[1][3] == 0 && matrix[2][3] == 0 &&
                            matrix[3][3] == 1 && matrix[4][3] == 0;
  auto transform = use_fixed      ? nullptr
                   : alpha_passes ? TransformPixelsAlphaPasses
                                  : TransformPixelsAll;
  // Chunks small enough to stay in the first-level cache between the matrix and the gamma
  // table, so the pixels still travel through memory once.
  constexpr size_t kChunk = 2048;
  Pixel* px = bitmap.Data();
  const size_t n = bitmap.PixelCount();
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t count = std::min(kChunk, n - at);
    if (use_fixed)
      FixedTransform(px + at, count, fixed);
    else
      transform(px + at, count, matrix);
    if (gamma)
      for (size_t i = at; i < at + count; ++i) px[i] = Lookup(px[i], lut);
  }
}

void Levels(imaging::CBitmap& bitmap, float min, float max) {
  auto clamp01 = [](float v) { return !(v > 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v); };
  min = clamp01(min);
  max = clamp01(max);
  // The result depends on the channel value alone: the exact per-value arithmetic fills a table.
  Lut lut;
  for (int c = 0; c < 256; ++c) {
    float v = c / 255.0f;
    v = (v - min) / (max - min);
    v = (v - min) / (max - min);
    v = v * 255.0f;
    if (!(v > 0.0f)) v = 0.0f;  // also not-a-number (min equal to max)
    if (v > 255.0f) v = 255.0f;
    lut[c] = static_cast<uint8_t>(v);
  }
  Pixel* px = bitmap.Data();
  const size_t n = bitmap.PixelCount();
  for (size_t i = 0; i < n; ++i) px[i] = Lookup(px[i], lut);
}

}  // namespace vt4::imaging
