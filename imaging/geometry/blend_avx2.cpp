// The separable blend rows built with AVX2 (see blend_rows.inc); used only when the processor
// reports AVX2. Products and sums stay unfused, so the results equal the baseline bit for bit.
#define VT4_BLEND_ROWS_NAME Avx2Row
#include "imaging/geometry/blend_rows.inc"
