// Square integer convolution kernels of "smooth" and "sharpen".
#pragma once
#include <cstdint>
#include <memory>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

class CSpatialFilter {
 public:
  CSpatialFilter(int32_t size, int32_t divisor);  // weights start at 0
  virtual ~CSpatialFilter();
  CSpatialFilter(const CSpatialFilter&) = delete;
  CSpatialFilter& operator=(const CSpatialFilter&) = delete;

  int32_t Size;                        // odd side length: 3, 5 or 7
  int32_t Divisor;                     // the weighted sum is divided by this
  std::unique_ptr<int32_t[]> Weights;  // Size x Size, row by row
  int32_t Status = 0;                  // ImageStatus of the last Apply
};

// Box average: all weights 1, divided by size x size (size 3, 5 or 7; others are clamped).
class CSpatialSmoothing : public CSpatialFilter {
 public:
  explicit CSpatialSmoothing(int32_t size);
};

// 3 x 3, all weights -1 except the centre, divided by 7.
class CSpatialSharpen : public CSpatialFilter {
 public:
  explicit CSpatialSharpen(int32_t centre_weight);
};

// Convolves the colour channels in place; alpha is kept. Window positions outside the image add
// nothing while the divisor stays fixed, so the borders of a smoothed image darken. Sums are
// divided in integer arithmetic (truncating toward zero), then clamped to 0..255. When scratch
// memory runs out the image is left unchanged (status 0); a kernel that is not an odd size up
// to 15 or has divisor 0 gives InvalidParameter. Results are exact while sum(|weight|) * 255
// stays below 2^24.
imaging::ImageStatus Apply(CSpatialFilter& filter, imaging::CBitmap& bitmap);

}  // namespace vt4::imaging
