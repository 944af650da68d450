// The one in-memory image every request works on: an id, the working bitmap (32-bit
// non-premultiplied ARGB) and the metadata items of its source.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4 {
class CByteStream;
}

namespace Vt4Image {

// One metadata item of the source (an EXIF entry), kept in stored order.
struct PropertyItem {
  uint32_t id = 0;
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// A size hint for loading: the decoder may deliver the source reduced (JPEG: by 1/2, 1/4 or
// 1/8) as long as it stays at least this large in every dimension that is given (> 0). The
// default asks for the full size.
struct DecodeHint {
  int min_width = 0;
  int min_height = 0;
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
  ImageStatus LoadFile(const std::u16string& path, const DecodeHint& hint);
  ImageStatus LoadMemory(const void* bytes, size_t count, const DecodeHint& hint);
  // Full size of the last loaded source (the bitmap may be smaller after a size hint).
  uint32_t SourceWidth() const { return source_width_; }
  uint32_t SourceHeight() const { return source_height_; }
  // The source's EXIF block as stored ("Exif\0\0" + TIFF data); written back into JPEG
  // results with keep-metadata. Empty when the source had none.
  const std::vector<uint8_t>& ExifBlock() const { return exif_; }
  ImageStatus CreateCanvas(int width, int height, uint32_t argb);
  ImageStatus SaveFile(const std::u16string& path, int32_t quality, bool keep_metadata);
  ImageStatus SaveStream(std::u16string_view format, int32_t quality, bool keep_metadata,
                         vt4::CByteStream* out);
  void ReplaceBitmap(std::unique_ptr<Vt4Raster::CBitmap> bitmap);
  void DrawAt(const CBaseImage& source, int x, int y, int alpha);
  void DrawStretched(const CBaseImage& source, int width, int height, int alpha, int mode);

  // The encoders by exact MIME type ("image/bmp", "image/jpeg", "image/png"): index or -1, and
  // the encoder's class id (UUID text) when found.
  static int FindEncoder(std::u16string_view mime, std::u16string* class_id = nullptr);

 private:
  std::u16string id_;
  std::unique_ptr<Vt4Raster::CBitmap> bitmap_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<PropertyItem> properties_;
  int64_t max_source_pixels_ = 100000000;
  std::vector<uint8_t> exif_;
  uint32_t source_width_ = 0, source_height_ = 0;

  ImageStatus Load(const uint8_t* data, size_t size, const DecodeHint& hint);
  void Clear();
};

}  // namespace Vt4Image
