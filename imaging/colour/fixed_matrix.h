// The colour-only matrices (alpha neither read into the colours nor changed) in 16-bit fixed
// point on x86: about a third fewer instructions than the float pass, which it matches to
// within one step (it rounds from 1/16 steps).
#pragma once
#include <cstddef>
#include <cstdint>

#include "imaging/raster/bitmap.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {

struct CFixedMatrix {
  int16_t k[3][3];  // k[input r, g, b][output r, g, b]: the coefficient times 2^13
  int16_t t[3];     // translation in 1/16 steps of 0..255, plus one half for the rounding
};

// False when the matrix touches alpha or its values do not fit (a coefficient of 3.99 or more,
// or per output more than 7.9 in all, which could overflow a 16-bit sum), or off x86.
bool MakeFixedMatrix(const imaging::ColorMatrix& m, CFixedMatrix* fixed);

// In place; alpha is kept. |baseline| forces the build without AVX2 (both give the same
// results; tests compare them).
void FixedTransform(imaging::Pixel* px, size_t n, const CFixedMatrix& fixed, bool baseline = false);

}  // namespace vt4::imaging
