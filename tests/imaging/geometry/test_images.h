// Small pictures for the geometry and blend tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imaging/image.h"
#include "imaging/raster/bitmap.h"

namespace vt4::test::testing {

using imaging::CBitmap;
using imaging::Pixel;

// An opaque pixel that names its position, so any misplaced pixel shows.
inline Pixel Pos(int x, int y) { return 0xFF000000u | (static_cast<uint32_t>(x) << 12) | y; }

inline std::unique_ptr<imaging::CBaseImage> Uniform(int w, int h, Pixel colour) {
  auto image = std::make_unique<imaging::CBaseImage>();
  EXPECT_EQ(image->CreateCanvas(w, h, colour), imaging::ImageStatus::Ok);
  return image;
}

inline std::unique_ptr<imaging::CBaseImage> Positions(int w, int h) {
  auto image = Uniform(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image->Bitmap()->Set(x, y, Pos(x, y));
  return image;
}

// Bit-for-bit equality of two bitmaps, naming the first differing pixel.
inline ::testing::AssertionResult SamePixels(const CBitmap& a, const CBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height())
    return ::testing::AssertionFailure() << "sizes " << a.Width() << "x" << a.Height() << " and "
                                         << b.Width() << "x" << b.Height();
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (a.At(x, y) != b.At(x, y))
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") " << std::hex
                                             << a.At(x, y) << " vs " << b.At(x, y);
  return ::testing::AssertionSuccess();
}

}  // namespace vt4::test::testing
