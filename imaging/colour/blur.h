// Internal: the blur passes with a choice of instruction set, so that tests can compare them.
#pragma once
#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// GaussianBlur; |baseline| forces the build without AVX2 (both give the same results).
imaging::ImageStatus GaussianBlurWith(imaging::CBitmap& bitmap, float hradius, float vradius,
                                      bool baseline);

}  // namespace vt4::imaging
