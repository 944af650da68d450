// Decoders and encoders of the image engine. Every decoder reads from bytes in memory (a file
// is read whole first), checks the header's size against a pixel bound before any large
// allocation, and delivers a bitmap in the working format. Failures are ImageStatus values:
// 13 undecodable or truncated beyond use, 3 over a bound or out of memory.
//
// Bounds: whatever a file claims, one decode holds at most DecodeBudget: the bitmap that the
// pixel bound allows plus a fixed margin. Metadata (chunks, profiles, EXIF blocks,
// directories) is held to max_metadata_bytes in one piece; buffers that scale with the picture
// (progressive JPEG coefficients, TIFF strips and tiles, PNG rows) count with its bitmap
// against the budget. A claim beyond those is refused (OutOfMemory, or UnknownImageFormat for
// an over-long chunk) before the allocation.
//
// Size hints: a request may name a minimum size. A decoder that can decode at reduced size
// (JPEG, by its DCT scaling of 1/2, 1/4 or 1/8; WebP by those of them that divide its sides,
// through libwebp's scaler, for an opaque still picture) returns the smallest such image that is
// still at least that large in every named dimension; the others ignore the hint. The header of a
// source can be read alone (ReadInfo), so that decoding can wait until the first operation
// knows the size it needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "language/engine_limits.h"
#include "imaging/image.h"
#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::platform {
class CByteStream;
}  // namespace vt4::platform

namespace vt4::imaging {

enum class Format { Unknown, Jpeg, Png, Bmp, Gif, Tiff, Webp, Avif };

// The format from the first bytes of a file.
Format Sniff(const uint8_t* data, size_t size);

// Metadata a decoder may hold in one piece (a PNG chunk, an ICC profile, a TIFF directory's
// arrays): the fixed margin beyond the pixels.
inline constexpr int64_t kMaxMetadataBytes = int64_t{8} << 20;

struct DecodeRequest {
  // Width x height above this: OutOfMemory, nothing allocated.
  int64_t max_pixels = language::kDefaultMaxSourcePixels;
  int64_t max_metadata_bytes = kMaxMetadataBytes;
  int min_width = 0;  // size hint: 0 = full size
  int min_height = 0;
  bool to_srgb = false;  // convert by an embedded colour profile (icc.h)
};

// The most one decode may hold at once: the working-format bitmap of the pixel bound and four
// pieces of metadata.
inline int64_t DecodeBudget(const DecodeRequest& r) {
  return (r.max_pixels > 0 ? r.max_pixels : 0) * 4 + 4 * r.max_metadata_bytes;
}
// True when a bitmap of |pixels| and |buffers| bytes beside it fit the budget.
inline bool FitsBudget(const DecodeRequest& r, uint64_t pixels, uint64_t buffers) {
  const uint64_t budget = static_cast<uint64_t>(DecodeBudget(r));
  return pixels <= budget / 4 && buffers <= budget - pixels * 4;
}

// The JPEG reduction a size hint allows: the largest DCT scale 1/d (d = 1, 2, 4, 8) that keeps
// a |w| x |h| image at least |min_w| x |min_h| (a side <= 0 is not bounded).
inline int JpegScaleDenominator(int w, int h, int min_w, int min_h) {
  if (min_w <= 0 && min_h <= 0) return 1;
  int best = 1;
  for (int d = 2; d <= 8; d *= 2) {
    if (min_w > 0 && (w + d - 1) / d < min_w) break;
    if (min_h > 0 && (h + d - 1) / d < min_h) break;
    best = d;
  }
  return best;
}

// The WebP reduction: the JPEG one, or the largest smaller one, that divides both sides, so
// that the reduced picture keeps the aspect exactly (commands that fit it into a box size its
// part from the bitmap at hand).
inline int WebpScaleDenominator(int w, int h, int min_w, int min_h) {
  int d = JpegScaleDenominator(w, h, min_w, min_h);
  while (d > 1 && (w % d != 0 || h % d != 0)) d /= 2;
  return d;
}

struct SourceInfo {
  Format format = Format::Unknown;
  int width = 0, height = 0;  // full size of the (first) image
};

struct DecodedImage {
  std::unique_ptr<CBitmap> bitmap;
  SourceInfo info;
  std::vector<PropertyItem> properties;  // EXIF entries in stored order
  std::vector<uint8_t> exif;             // the raw EXIF block ("Exif\0\0" + TIFF data)
  // The embedded colour profile (up to the metadata bound) that the pixels are still in; the
  // decoder clears it once it has converted them itself (CMYK).
  std::vector<uint8_t> icc;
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
  std::vector<uint8_t> Release() { return std::move(bytes_); }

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
// WebP: the first frame of an animation, drawn on a transparent canvas of the animation's size.
ImageStatus DecodeWebp(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out);
// AVIF: the primary image (the first of a sequence), alpha kept.
ImageStatus DecodeAvif(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out);
ImageStatus ReadJpegInfo(const uint8_t* data, size_t size, SourceInfo* info);
ImageStatus ReadWebpInfo(const uint8_t* data, size_t size, SourceInfo* info);
ImageStatus ReadAvifInfo(const uint8_t* data, size_t size, SourceInfo* info);

// Encoders. JPEG: quality clamped to 0..100 (0 is the coarsest the library makes), 4:2:0
// chroma, alpha dropped (colour channels written as they are); |exif| (when not empty) is
// written as the APP1 segment. PNG: RGBA when any pixel is not opaque, otherwise RGB. BMP:
// 24-bit BI_RGB when every pixel is opaque, otherwise 32-bit with an alpha mask
// (BITMAPV4HEADER, BI_BITFIELDS).
ImageStatus EncodeJpeg(const CBitmap& bitmap, int quality, const std::vector<uint8_t>& exif,
                       platform::CByteStream* out);
ImageStatus EncodePng(const CBitmap& bitmap, platform::CByteStream* out);
ImageStatus EncodeBmp(const CBitmap& bitmap, platform::CByteStream* out);

// WebP and AVIF take the JPEG quality scale: clamped to 0..100, higher is finer. WebP passes it
// to libwebp as its quality factor; lossless ignores it and keeps every pixel exactly, also
// under full transparency. AVIF maps it onto the AV1 quantizer, 100 -> 0 (finest) and 0 -> 63.
// Alpha is written only when some pixel is not opaque. InvalidParameter when the picture is
// larger than the format allows (WebP: 16383 a side) or than |max_pixels| (AVIF, > 0).
struct WebpOptions {
  int quality = 80;
  bool lossless = false;
  bool threads = false;  // libwebp's thread_level: analysis and alpha beside the main thread
};
struct AvifOptions {
  int quality = 60;
  int speed = 8;           // libavif's 0 (slowest) .. 10 (fastest)
  int threads = 1;         // encoder threads
  int64_t max_pixels = 0;  // 0: no bound beyond the format's own
};
ImageStatus EncodeWebp(const CBitmap& bitmap, const WebpOptions& options,
                       platform::CByteStream* out);
ImageStatus EncodeAvif(const CBitmap& bitmap, const AvifOptions& options,
                       platform::CByteStream* out);
// The AV1 libraries libavif uses here, as "encoder/decoder" names (for logs and reports).
std::string AvifCodecNames();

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

}  // namespace vt4::imaging
