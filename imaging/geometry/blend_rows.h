// Internal to the blend modes: the row loops of the separable modes, built for more than one
// instruction set (blend_rows.inc).
#pragma once
#include <cstdint>

#include "imaging/geometry/blend.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging::blend_rows {

// One row of |n| pixels: |src| blended into |dst|. |table| is the mode's 256 x 256 table
// [s * 256 + d] for the dividing modes (burn, dodge, vividlight), unused by the others.
using RowFn = void (*)(imaging::Pixel* dst, const imaging::Pixel* src, int n, int opacity,
                       const int32_t* table);

// The row loop of a separable mode, or null for the others.
RowFn BaselineRow(BlendMode mode);
RowFn Avx2Row(BlendMode mode);  // only when the processor has AVX2

}  // namespace vt4::imaging::blend_rows
