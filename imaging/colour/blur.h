// Internal: the blur passes with a choice of instruction set, so that tests can compare them.
#pragma once
#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace VtxImageFilter {

// GaussianBlur; |baseline| forces the build without AVX2 (both give the same results).
Vt4Image::ImageStatus GaussianBlurWith(Vt4Raster::CBitmap& bitmap, float hradius, float vradius,
                                       bool baseline);

}  // namespace VtxImageFilter
