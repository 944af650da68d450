// Embedded colour profiles through Little CMS 2: pictures are turned into sRGB on load, so that
// every browser and every later command sees the colours the source meant. A profile that is
// malformed, of another colour space than the pixels', or over the metadata bound is ignored:
// the picture loads as stored, as browsers show it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// Converts an RGB |bitmap| (alpha kept) from |profile| to sRGB in place. False, and the bitmap
// untouched, when the profile is unusable or not an RGB one.
bool ConvertRgbToSrgb(const uint8_t* profile, size_t size, imaging::CBitmap* bitmap);

// Rows of CMYK samples, stored inverted as Adobe writes them, to sRGB pixels (opaque).
class CCmykToSrgb {
 public:
  // Null when |profile| is unusable or not a CMYK one.
  static std::unique_ptr<CCmykToSrgb> Make(const uint8_t* profile, size_t size);
  ~CCmykToSrgb();
  CCmykToSrgb(const CCmykToSrgb&) = delete;
  CCmykToSrgb& operator=(const CCmykToSrgb&) = delete;
  void Row(const uint8_t* cmyk, imaging::Pixel* out, int n) const;

 private:
  explicit CCmykToSrgb(void* transform) : transform_(transform) {}
  void* transform_;  // cmsHTRANSFORM
};

}  // namespace vt4::imaging
