// The one in-memory image every request works on: an id, the working bitmap (32-bit
// non-premultiplied ARGB) and the metadata items of its source.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4 { class CByteStream; }

namespace Vt4Image {

// One metadata item of the source (an EXIF entry), kept in stored order.
struct PropertyItem {
  uint32_t id = 0;
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

class CBaseImage {
 public:
  CBaseImage();  // fresh UUID id, no bitmap
  virtual ~CBaseImage();
  CBaseImage(const CBaseImage&) = delete;
  CBaseImage& operator=(const CBaseImage&) = delete;

  const std::u16string& Id() const { return id_; }
  Vt4Raster::CBitmap* Bitmap() { return bitmap_.get(); }
  const Vt4Raster::CBitmap* Bitmap() const { return bitmap_.get(); }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  const std::vector<PropertyItem>& Properties() const { return properties_; }

  // Sources above this many pixels are refused with OutOfMemory before any large allocation.
  void SetMaxSourcePixels(int64_t max_pixels) { max_source_pixels_ = max_pixels; }

  ImageStatus LoadFile(const std::u16string& path);
  ImageStatus LoadMemory(const void* bytes, size_t count);
  ImageStatus CreateCanvas(int width, int height, uint32_t argb);
  ImageStatus SaveFile(const std::u16string& path, int32_t quality, bool keep_metadata);
  ImageStatus SaveStream(std::u16string_view format, int32_t quality, bool keep_metadata,
                         vt4::CByteStream* out);
  void ReplaceBitmap(std::unique_ptr<Vt4Raster::CBitmap> bitmap);
  void DrawAt(const CBaseImage& source, int x, int y, int alpha);
  void DrawStretched(const CBaseImage& source, int width, int height, int alpha, int mode);

 private:
  std::u16string id_;
  std::unique_ptr<Vt4Raster::CBitmap> bitmap_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<PropertyItem> properties_;
  int64_t max_source_pixels_ = 100000000;
};

}  // namespace Vt4Image
