// The fixed-point colour matrix loop, compiled once per instruction set: included by
// fixed_matrix.cpp (baseline) and fixed_matrix_avx2.cpp (built with AVX2), each with its own
// register type I. Everything here has internal linkage, so the two builds never mix.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "imaging/colour/fixed_matrix.h"

#define VT4_INLINE inline __attribute__((always_inline))

namespace vt4::imaging {
namespace {

// Two registers of pixels per step. Channels become 16-bit planes holding value * 128, so that
// the high half of a product with a coefficient * 2^13 is value * coefficient in 1/16 steps.
// Packing and unpacking both work within 128-bit lanes, so pixel order comes back unchanged.
template <class I>
void FixedLoop(Pixel* px, size_t n, const CFixedMatrix& f) {
  using V = typename I::V;
  const V byte7 = I::Set32(0xFF << 7), alpha_mask = I::Set32(static_cast<int32_t>(0xFF000000u));
  const V zero = I::Set16(0), top = I::Set16(255);
  V k[3][3], t[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = I::Set16(f.t[i]);
    for (int j = 0; j < 3; ++j) k[i][j] = I::Set16(f.k[i][j]);
  }
  auto step = [&](Pixel * p) __attribute__((always_inline)) {
    const V v0 = I::Load(p), v1 = I::Load(p + I::kPixels);
    const V r =
        I::Pack32(I::And(I::template Srl32<9>(v0), byte7), I::And(I::template Srl32<9>(v1), byte7));
    const V g =
        I::Pack32(I::And(I::template Srl32<1>(v0), byte7), I::And(I::template Srl32<1>(v1), byte7));
    const V b =
        I::Pack32(I::And(I::template Sll32<7>(v0), byte7), I::And(I::template Sll32<7>(v1), byte7));
    V out[3];
    for (int j = 0; j < 3; ++j) {
      V s = I::AddSat16(I::MulHi16(r, k[0][j]), I::MulHi16(g, k[1][j]));
      s = I::AddSat16(I::AddSat16(s, I::MulHi16(b, k[2][j])), t[j]);
      out[j] = I::Min16(I::Max16(I::template Sra16<4>(s), zero), top);
    }
    const V bg = I::Or(out[2], I::template Sll16<8>(out[1]));
    const V lo = I::UnpackLo16(bg, out[0]), hi = I::UnpackHi16(bg, out[0]);  // b g r 0
    I::Store(p, I::Or(lo, I::And(v0, alpha_mask)));
    I::Store(p + I::kPixels, I::Or(hi, I::And(v1, alpha_mask)));
  };
  constexpr size_t kStep = 2 * I::kPixels;
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) step(px + i);
  if (i < n) {  // the last pixels through a small buffer, with the same arithmetic
    Pixel tail[kStep] = {};
    std::copy(px + i, px + n, tail);
    step(tail);
    std::copy(tail, tail + (n - i), px + i);
  }
}

}  // namespace
}  // namespace vt4::imaging
