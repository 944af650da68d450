// The AVX2 build of the blur passes (this file is compiled with -mavx2 and only called where
// the processor has it): two pixels per vector.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "imaging/colour/blur_kernel.h"

namespace vt4::imaging {
namespace {

// The compiler's own vector types (arithmetic operators), interchangeable with __m256, __m128.
typedef float F8 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));

inline __m128i PackPixels(__m128i lo, __m128i hi) {  // int32 channels to bytes
  const __m128i w = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(w, w);
}

struct CFloat2 {
  using V = F8;
  static constexpr int kPixels = 2;
  static V Splat(float v) { return _mm256_set1_ps(v); }
  static V Load(const Pixel* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static V Gather(Pixel* const* lines, int x) {
    const __m128i pair = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(lines[0][x])),
                                            _mm_cvtsi32_si128(static_cast<int>(lines[1][x])));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(pair));
  }
  static void Store(V v, Pixel* p) {
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256i i = _mm256_cvttps_epi32(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                     PackPixels(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)));
  }
};
struct CFloat1 {
  using V = F4;
  static constexpr int kPixels = 1;
  static V Splat(float v) { return _mm_set1_ps(v); }
  static V Load(const Pixel* p) {
    return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(*p))));
  }
  static V Gather(Pixel* const* lines, int x) { return Load(lines[0] + x); }
  static void Store(V v, Pixel* p) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i i = _mm_cvttps_epi32(v);
    *p = static_cast<Pixel>(_mm_cvtsi128_si32(PackPixels(i, i)));
  }
};
}  // namespace

ImageStatus BlurPassAvx2(imaging::CBitmap& bitmap, float radius, bool vertical) {
  return BlurPassWith<CFloat2, CFloat1>(bitmap, radius, vertical);
}

}  // namespace vt4::imaging
#endif
