// The AVX2 build of the fixed-point colour matrix loop (this file is compiled with -mavx2 and
// only called where the processor has it).
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "imaging/colour/fixed_matrix_kernel.h"

namespace vt4::imaging {
namespace {

// Plugs into FixedLoop as its type parameter, so the loop's arithmetic is written once and only
// the register width changes here.
struct CAvx2 {
  using V = __m256i;
  static constexpr int kPixels = 8;
  static VT4_INLINE V Load(const Pixel* p) {
    // FixedLoop passes px + i or a stack buffer, neither promised to be 32-byte aligned, so the
    // access must be an unaligned one.
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static VT4_INLINE void Store(Pixel* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static VT4_INLINE V Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static VT4_INLINE V Set16(int16_t v) { return _mm256_set1_epi16(v); }
  static VT4_INLINE V And(V a, V b) { return _mm256_and_si256(a, b); }
  static VT4_INLINE V Or(V a, V b) { return _mm256_or_si256(a, b); }
  template <int kBits>
  static VT4_INLINE V Srl32(V a) {
    return _mm256_srli_epi32(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sll32(V a) {
    return _mm256_slli_epi32(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sll16(V a) {
    return _mm256_slli_epi16(a, kBits);
  }
  template <int kBits>
  static VT4_INLINE V Sra16(V a) {
    return _mm256_srai_epi16(a, kBits);
  }
  // Signed saturation never alters a plane, as 255 * 128 = 32640 stays below 32767.
  static VT4_INLINE V Pack32(V a, V b) { return _mm256_packs_epi32(a, b); }
  // With value 255 and coefficient 1.0 this gives (32640 * 8192) >> 16 = 4080, which is 255 * 16.
  static VT4_INLINE V MulHi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
  static VT4_INLINE V AddSat16(V a, V b) { return _mm256_adds_epi16(a, b); }
  static VT4_INLINE V Max16(V a, V b) { return _mm256_max_epi16(a, b); }
  static VT4_INLINE V Min16(V a, V b) { return _mm256_min_epi16(a, b); }
  // Together with UnpackHi16 this reverses the per-lane interleaving of Pack32, putting each pixel
  // back in its own register and position.
  static VT4_INLINE V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static VT4_INLINE V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
};

}  // namespace

void FixedAvx2(Pixel* px, size_t n, const CFixedMatrix& f) { FixedLoop<CAvx2>(px, n, f); }

}  // namespace vt4::imaging
#endif
