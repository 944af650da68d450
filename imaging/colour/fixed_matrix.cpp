/*
 * Converts a colour matrix to 16-bit fixed point when its values fit, and applies it with 128-bit
 * or 256-bit integer instructions. MakeFixedMatrix must succeed before FixedTransform may use its
 * result; on false the caller needs another path, as ApplyColorMatrix has with its float code. On
 * processors other than x86 it refuses every matrix.
 */
#include "imaging/colour/fixed_matrix.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define VT4_FIXED_MATRIX 1
#include "imaging/colour/fixed_matrix_kernel.h"
#endif

namespace vt4::imaging {

#if VT4_FIXED_MATRIX
// Reached only through FixedTransform, after its processor check.
void FixedAvx2(Pixel* px, size_t n, const CFixedMatrix& f);

namespace {

// The few integer operations of the pass, for 128-bit (baseline) and 256-bit (AVX2) registers.
struct CSse2 {
  using V = __m128i;
  static constexpr int kPixels = 4;
  static VT4_INLINE V Load(const Pixel* p) {
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
  }
  static VT4_INLINE void Store(Pixel* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static VT4_INLINE V Set32(int32_t v) { return _mm_set1_epi32(v); }
  static VT4_INLINE V Set16(int16_t v) { return _mm_set1_epi16(v); }
  static VT4_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }
  static VT4_INLINE V Or(V a, V b) { return _mm_or_si128(a, b); }
  template <int kBits>
  static VT4_INLINE V Srl32(V a) {
    return _mm_srli_epi32(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sll32(V a) {
    return _mm_slli_epi32(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sll16(V a) {
    return _mm_slli_epi16(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sra16(V a) {
    return _mm_srai_epi16(a, kBits);
  }
  static VT4_INLINE V Pack32(V a, V b) { return _mm_packs_epi32(a, b); }
  // Keeps the upper half of the 32-bit product, that is a * b / 65536 rounded down.
  static VT4_INLINE V MulHi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
  static VT4_INLINE V AddSat16(V a, V b) { return _mm_adds_epi16(a, b); }
  static VT4_INLINE V Max16(V a, V b) { return _mm_max_epi16(a, b); }
  static VT4_INLINE V Min16(V a, V b) { return _mm_min_epi16(a, b); }
  static VT4_INLINE V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static VT4_INLINE V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
};

void FixedSse2(Pixel* px, size_t n, const CFixedMatrix& f) { FixedLoop<CSse2>(px, n, f); }

}  // namespace

// On false, *fixed may already be partly filled and must not be used. Matrices that change alpha,
// or mix it with the colours, are refused.
bool MakeFixedMatrix(const imaging::ColorMatrix& m, CFixedMatrix* fixed) {
  for (int i = 0; i < 3; ++i)
    if (m[3][i] != 0 || m[i][3] != 0) return false;
  if (m[3][3] != 1 || m[4][3] != 0) return false;
  for (int j = 0; j < 3; ++j) {
    float total = std::fabs(m[4][j]);
    for (int i = 0; i < 3; ++i) {
      // Coefficients are scaled by 8192: 3.99 becomes 32686, which fits int16_t, while 4 would
      // give 32768 and overflow.
      if (!(std::fabs(m[i][j]) < 3.99f)) return false;  // also not-a-number
      total += std::fabs(m[i][j]);
    }
    // Bounds the sum for channels up to 255 in sixteenths of a step: 7.9 * 255 * 16 = 32232, which
    // leaves room for the rounding term below 32767.
    if (!(total < 7.9f)) return false;
    for (int i = 0; i < 3; ++i)
      fixed->k[i][j] = static_cast<int16_t>(std::lround(m[i][j] * 8192.0f));
    // The offset is in sixteenths of a channel step, and 8 adds half a step for rounding: 0.5
    // becomes 2040 + 8 = 2048.
    fixed->t[j] = static_cast<int16_t>(std::lround(m[4][j] * 255.0f * 16.0f) + 8);
  }
  return true;
}

void FixedTransform(Pixel* px, size_t n, const CFixedMatrix& fixed, bool baseline) {
  // The processor is asked once, on the first call; baseline forces the 128-bit loop even where
  // AVX2 exists.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 && !baseline ? FixedAvx2 : FixedSse2)(px, n, fixed);
}

#else

bool MakeFixedMatrix(const imaging::ColorMatrix&, CFixedMatrix*) { return false; }
void FixedTransform(Pixel*, size_t, const CFixedMatrix&, bool) {}

#endif

}  // namespace vt4::imaging
