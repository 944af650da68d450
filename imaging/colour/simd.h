// Four-lane float arithmetic on one pixel (lanes in memory order B, G, R, A), so that the colour
// and filter loops are written once: SSE2 on x86-64, the compiler's generic vectors elsewhere.
#pragma once
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

#if defined(__SSE2__)
// The compiler's own vector type (arithmetic operators), interchangeable with __m128.
typedef float F4 __attribute__((vector_size(16)));

inline F4 Splat(float v) { return _mm_set1_ps(v); }
// The setr form puts its first argument in lane 0, which keeps blue lowest as in memory;
// _mm_set_ps would reverse the lanes.
inline F4 Make(float b, float g, float r, float a) { return _mm_setr_ps(b, g, r, a); }
// When either lane is not a number, minps and maxps return the second operand. The clamps below
// rely on this, so the arguments must not be swapped.
inline F4 Min(F4 a, F4 b) { return _mm_min_ps(a, b); }
inline F4 Max(F4 a, F4 b) { return _mm_max_ps(a, b); }
template <int kLane>
inline F4 Broadcast(F4 v) {
  // The shuffle takes its selector as an immediate, hence a template parameter instead of an
  // argument.
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane));
}
// Selector 0xFF copies lane 3 into every lane, since only lane 0 can be read out directly.
inline float Lane3(F4 v) { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 0xFF)); }

inline F4 Unpack(imaging::Pixel p) {
  __m128i z = _mm_setzero_si128();
  __m128i v = _mm_cvtsi32_si128(static_cast<int>(p));
  // Interleaving with zero widens the bytes to 16 and then 32 bits without a sign: 0x80402010
  // becomes 16, 32, 64, 128.
  v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, z), z);
  return _mm_cvtepi32_ps(v);
}
// Lanes must already lie in 0..255.
inline imaging::Pixel PackInts(__m128i v) {
  // The four values are packed twice over, to 16 and then to 8 bits, and only the lowest 32 bits
  // are kept as the pixel.
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  return static_cast<imaging::Pixel>(_mm_cvtsi128_si32(v));
}
inline imaging::Pixel PackTruncate(F4 v) { return PackInts(_mm_cvttps_epi32(v)); }
inline imaging::Pixel PackRound(F4 v) { return PackInts(_mm_cvtps_epi32(v)); }

// Four pixels split into channel planes (lane i = pixel i), and back.
struct CPlanes {
  F4 b, g, r, a;
};
inline CPlanes LoadPlanes(const imaging::Pixel* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m = _mm_set1_epi32(0xFF);
  // Alpha needs no mask, because the logical shift by 24 already fills the upper bits with zeros.
  return {_mm_cvtepi32_ps(_mm_and_si128(v, m)),
          _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8), m)),
          _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 16), m)),
          _mm_cvtepi32_ps(_mm_srli_epi32(v, 24))};
}
// Colour planes rounded (lanes already within 0..255); |alpha| holds the alpha bits in place.
inline void StorePlanes(imaging::Pixel* p, F4 b, F4 g, F4 r, __m128i alpha) {
  // The channels are joined by shift and OR without saturation, so a lane outside its range would
  // spill into its neighbour: a blue of 256 would set the lowest bit of green.
  __m128i v = _mm_or_si128(_mm_cvtps_epi32(b), _mm_slli_epi32(_mm_cvtps_epi32(g), 8));
  v = _mm_or_si128(v, _mm_slli_epi32(_mm_cvtps_epi32(r), 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(v, alpha));
}
using AlphaBits = __m128i;
inline AlphaBits LoadAlphaBits(const imaging::Pixel* p) {
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                       _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}
// The shift leaves the result where StorePlanes expects it. Lanes must lie in 0..255, as higher
// bits are shifted out: 256 would end as alpha 0.
inline AlphaBits RoundedAlphaBits(F4 a) { return _mm_slli_epi32(_mm_cvtps_epi32(a), 24); }
#else
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 Splat(float v) { return F4{v, v, v, v}; }
inline F4 Make(float b, float g, float r, float a) { return F4{b, g, r, a}; }
// A comparison with a lane that is not a number is false and picks b, the same choice as minps
// makes; Max works alike.
inline F4 Min(F4 a, F4 b) { return a < b ? a : b; }
inline F4 Max(F4 a, F4 b) { return a > b ? a : b; }
template <int kLane>
inline F4 Broadcast(F4 v) {
  return Splat(v[kLane]);
}
inline float Lane3(F4 v) { return v[3]; }

inline F4 Unpack(imaging::Pixel p) {
  return F4{static_cast<float>(p & 0xFF), static_cast<float>((p >> 8) & 0xFF),
            static_cast<float>((p >> 16) & 0xFF), static_cast<float>(p >> 24)};
}
inline imaging::Pixel PackInts(I4 v) {
  // The casts to unsigned come before the shifts so that an alpha of 128 or more does not move
  // into the sign bit of an int.
  return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
         static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
}
inline imaging::Pixel PackTruncate(F4 v) { return PackInts(__builtin_convertvector(v, I4)); }
inline imaging::Pixel PackRound(F4 v) {
  // The conversion truncates toward zero, so adding one half first rounds lanes of 0 or more to
  // nearest, with halves going up: 2.5 gives 3.
  return PackInts(__builtin_convertvector(v + Splat(0.5f), I4));
}

struct CPlanes {
  F4 b, g, r, a;
};
inline CPlanes LoadPlanes(const imaging::Pixel* p) {
  CPlanes c;
  for (int i = 0; i < 4; ++i) {
    c.b[i] = static_cast<float>(p[i] & 0xFF);
    c.g[i] = static_cast<float>((p[i] >> 8) & 0xFF);
    c.r[i] = static_cast<float>((p[i] >> 16) & 0xFF);
    c.a[i] = static_cast<float>(p[i] >> 24);
  }
  return c;
}
using AlphaBits = I4;
inline void StorePlanes(imaging::Pixel* p, F4 b, F4 g, F4 r, AlphaBits alpha) {
  const I4 ib = __builtin_convertvector(b + Splat(0.5f), I4),
           ig = __builtin_convertvector(g + Splat(0.5f), I4),
           ir = __builtin_convertvector(r + Splat(0.5f), I4);
  // The alpha word is merged unshifted, since LoadAlphaBits and RoundedAlphaBits both deliver it
  // in the top byte.
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint32_t>(ib[i]) | static_cast<uint32_t>(ig[i]) << 8 |
           static_cast<uint32_t>(ir[i]) << 16 | static_cast<uint32_t>(alpha[i]);
}
inline AlphaBits LoadAlphaBits(const imaging::Pixel* p) {
  return I4{static_cast<int32_t>(p[0] & 0xFF000000u), static_cast<int32_t>(p[1] & 0xFF000000u),
            static_cast<int32_t>(p[2] & 0xFF000000u), static_cast<int32_t>(p[3] & 0xFF000000u)};
}
inline AlphaBits RoundedAlphaBits(F4 a) {
  const I4 i = __builtin_convertvector(a + Splat(0.5f), I4);
  // Each lane is shifted as unsigned and then cast back, which keeps an alpha of 128 or more out
  // of signed overflow.
  return I4{static_cast<int32_t>(static_cast<uint32_t>(i[0]) << 24),
            static_cast<int32_t>(static_cast<uint32_t>(i[1]) << 24),
            static_cast<int32_t>(static_cast<uint32_t>(i[2]) << 24),
            static_cast<int32_t>(static_cast<uint32_t>(i[3]) << 24)};
}
#endif

// Max has to run first: it turns a lane that is not a number into 0, whereas Min first would make
// it 255.
inline F4 Clamp255(F4 v) { return Min(Max(v, Splat(0.0f)), Splat(255.0f)); }

// Clamps to 0..255 (a lane that is not a number becomes 0) and packs.
inline imaging::Pixel ClampTruncate(F4 v) {
  return PackTruncate(Min(Max(v, Splat(0.0f)), Splat(255.0f)));
}
inline imaging::Pixel ClampRound(F4 v) {
  return PackRound(Min(Max(v, Splat(0.0f)), Splat(255.0f)));
}

// A heap array of vectors, 64-byte aligned; Allocate answers false when memory runs out.
template <class V>
class CLaneArray {
 public:
  CLaneArray() = default;
  // Also runs with a null pointer, when nothing was allocated or the allocation failed.
  ~CLaneArray() { imaging::FreeAligned64(data_); }
  // The array owns its block alone; a copy would free the same memory twice.
  CLaneArray(const CLaneArray&) = delete;
  CLaneArray& operator=(const CLaneArray&) = delete;
  bool Allocate(size_t count) {
    // The old block goes first, so a second call keeps no contents, and after a failure the array
    // is empty. New elements are not initialised; callers fill them before reading.
    imaging::FreeAligned64(data_);
    data_ = static_cast<V*>(imaging::AllocAligned64(count * sizeof(V)));
    // A null result counts as success for a count of 0, where there is nothing to store.
    return data_ != nullptr || count == 0;
  }
  V* Get() const { return data_; }
  // No bounds check. Being const does not protect the elements: a const array still hands out
  // writable references.
  V& operator[](size_t i) const { return data_[i]; }

 private:
  V* data_ = nullptr;
};
using CF4Array = CLaneArray<F4>;

}  // namespace vt4::imaging
