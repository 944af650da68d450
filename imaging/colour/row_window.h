// Copies of the source rows that a neighbourhood filter still reads, so that the filter can
// write its results straight into the bitmap row by row instead of into a second image.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

class CRowWindow {
 public:
  // Keeps rows y - reach .. y + reach; false when the copies cannot be allocated.
  bool Init(const imaging::CBitmap& bitmap, int reach) {
    bitmap_ = &bitmap;
    width_ = bitmap.Width();
    depth_ = std::min(2 * reach + 1, bitmap.Height());
    reach_ = reach;
    loaded_ = -1;
    rows_.reset(new (std::nothrow) imaging::Pixel[static_cast<size_t>(depth_) * width_]);
    return rows_ != nullptr;
  }
  // Loads the rows up to y + reach. Call with y rising, before row y is overwritten.
  void Advance(int y) {
    const int last = std::min(bitmap_->Height() - 1, y + reach_);
    while (loaded_ < last) {
      ++loaded_;
      std::memcpy(Slot(loaded_), bitmap_->Row(loaded_), static_cast<size_t>(width_) * 4);
    }
  }
  int Loaded() const { return loaded_; }
  // Source row yy, which must lie within the window of the last Advance.
  const imaging::Pixel* Row(int yy) const { return Slot(yy); }

 private:
  imaging::Pixel* Slot(int yy) const {
    return rows_.get() + static_cast<size_t>(yy % depth_) * width_;
  }

  const imaging::CBitmap* bitmap_ = nullptr;
  int width_ = 0, depth_ = 1, reach_ = 0, loaded_ = -1;
  std::unique_ptr<imaging::Pixel[]> rows_;
};

}  // namespace vt4::imaging
