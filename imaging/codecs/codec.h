// Decoders and encoders of the image engine. Every decoder reads from bytes in memory (a file
// is mapped first), checks the header's size against a pixel bound before any large
// allocation, and delivers a bitmap in the working format. Failures are ImageStatus values:
// 13 undecodable or truncated beyond use, 3 over the pixel bound or out of memory.
//
// Size hints: a request may name a minimum size. A decoder that can decode at reduced size
// (JPEG, by its DCT scaling of 1/2, 1/4 or 1/8) returns the smallest such image that is still
// at least that large in every named dimension; the others ignore the hint. The header of a
// source can be read alone (ReadInfo), so that decoding can wait until the first operation
// knows the size it needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4 {
class CByteStream;
}

namespace Vt4Codec {

using Vt4Image::ImageStatus;
using Vt4Image::PropertyItem;
using Vt4Raster::CBitmap;

enum class Format { Unknown, Jpeg, Png, Bmp, Gif, Tiff };

// The format from the first bytes of a file.
Format Sniff(const uint8_t* data, size_t size);

struct DecodeRequest {
  int64_t max_pixels = 100000000;  // width x height above this: OutOfMemory, nothing allocated
  int min_width = 0;               // size hint: 0 = full size
  int min_height = 0;
};

struct SourceInfo {
  Format format = Format::Unknown;
  int width = 0, height = 0;  // full size of the (first) image
};

struct DecodedImage {
  std::unique_ptr<CBitmap> bitmap;
  SourceInfo info;
  std::vector<PropertyItem> properties;  // EXIF entries in stored order
  std::vector<uint8_t> exif;             // the raw EXIF block ("Exif\0\0" + TIFF data)
};

// Reads only the header: format and full size.
ImageStatus ReadInfo(const uint8_t* data, size_t size, SourceInfo* info);
ImageStatus Decode(const uint8_t* data, size_t size, const DecodeRequest& request,
                   DecodedImage* out);

// The bytes of a whole file, read into memory (not mapped: a file cut short by another
// process while we decode must give a status, not a bus error). FileNotFound when it cannot
// be opened or read, OutOfMemory when it is larger than |max_bytes|.
class CFileBytes {
 public:
  ImageStatus Read(const std::string& path, uint64_t max_bytes);
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The largest source file worth reading for a pixel bound: 8 bytes a pixel (16-bit RGBA
// uncompressed) plus room for metadata.
inline uint64_t MaxFileBytes(int64_t max_pixels) {
  return static_cast<uint64_t>(max_pixels > 0 ? max_pixels : 0) * 8 + (uint64_t{64} << 20);
}

// Format decoders (codecs/<format>.cpp); the same contract as Decode.
ImageStatus DecodeJpeg(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out);
ImageStatus DecodePng(const uint8_t* data, size_t size, const DecodeRequest& request,
                      DecodedImage* out);
ImageStatus DecodeBmp(const uint8_t* data, size_t size, const DecodeRequest& request,
                      DecodedImage* out);
ImageStatus DecodeGif(const uint8_t* data, size_t size, const DecodeRequest& request,
                      DecodedImage* out);
ImageStatus DecodeTiff(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out);
ImageStatus ReadJpegInfo(const uint8_t* data, size_t size, SourceInfo* info);

// Encoders. JPEG: quality clamped to 0..100 (0 is the coarsest the library makes), 4:2:0
// chroma, alpha dropped (colour channels written as they are); |exif| (when not empty) is
// written as the APP1 segment. PNG: RGBA when any pixel is not opaque, otherwise RGB. BMP:
// 24-bit BI_RGB when every pixel is opaque, otherwise 32-bit with an alpha mask
// (BITMAPV4HEADER, BI_BITFIELDS).
ImageStatus EncodeJpeg(const CBitmap& bitmap, int quality, const std::vector<uint8_t>& exif,
                       vt4::CByteStream* out);
ImageStatus EncodePng(const CBitmap& bitmap, vt4::CByteStream* out);
ImageStatus EncodeBmp(const CBitmap& bitmap, vt4::CByteStream* out);

// EXIF entries of a raw block ("Exif\0\0" + TIFF data) as property items, in stored order.
std::vector<PropertyItem> ParseExif(const uint8_t* data, size_t size);

// Checks a header size against the request's bound.
inline ImageStatus CheckSize(int64_t w, int64_t h, const DecodeRequest& r) {
  if (w <= 0 || h <= 0) return ImageStatus::UnknownImageFormat;
  if (w > 0x7FFFFFFF / 4 || h > 0x7FFFFFFF / 4 || w * h > r.max_pixels)
    return ImageStatus::OutOfMemory;
  if (w * h * 4 > (int64_t{1} << 31)) return ImageStatus::OutOfMemory;
  return ImageStatus::Ok;
}

}  // namespace Vt4Codec
