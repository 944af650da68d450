// Compositing a rasterised coverage mask in one colour onto the working bitmap.
#pragma once
#include <cstddef>
#include <cstdint>

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// A mask as Cairo's RGB24 surface holds it: one word 0x00RRGGBB per pixel, each channel the
// coverage 0..255 of that pixel (all three equal unless rendered sub-pixel).
struct CoverageMask {
  const uint32_t* words = nullptr;
  int width = 0, height = 0;
  size_t stride_words = 0;
  int left = 0, top = 0;  // where the mask's (0, 0) lies on the bitmap
};

// Source-over of |argb| (non-premultiplied, alpha honoured) through the mask onto |dst|,
// clipped to dst. With |per_channel| the three channels keep their own coverage on opaque
// destination pixels (sub-pixel text); elsewhere the coverage is the channels' mean.
void CompositeCoverage(imaging::CBitmap& dst, const CoverageMask& mask, uint32_t argb,
                       bool per_channel);

}  // namespace vt4::imaging
