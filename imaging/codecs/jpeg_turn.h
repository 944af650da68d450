// Quarter turns and flips of a JPEG in the DCT domain: the coefficients are moved, nothing is
// decoded or quantized again, so the picture loses nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/orientation.h"

namespace vt4::imaging {

// What a JPEG's header says beyond its size.
struct JpegHeader {
  int width = 0, height = 0;
  bool cmyk = false;          // four channels (CMYK or YCCK)
  bool icc = false;           // an embedded colour profile
  std::vector<uint8_t> exif;  // "Exif\0\0" + TIFF data, when present and within the bound
};
ImageStatus ReadJpegHeader(const uint8_t* data, size_t size, int64_t max_metadata_bytes,
                           JpegHeader* out);

struct JpegTurnRequest {
  Turn turn = Turn::kNone;
  int64_t max_pixels = language::kDefaultMaxSourcePixels;
  int64_t max_metadata_bytes = kMaxMetadataBytes;
  bool auto_orient = false;  // stand the picture upright by its EXIF orientation first
  bool to_srgb = false;      // the load would convert by an embedded profile
};

struct TurnedJpeg {
  std::vector<uint8_t> bytes;  // the turned picture, no metadata segments
  std::vector<uint8_t> exif;   // the source's block, orientation reset when auto-orienting
  int width = 0, height = 0;   // of the turned picture
  int upright_width = 0, upright_height = 0;  // the source's, after the upright turn
};

// Ok with |out| filled, or any other status when only decoding gives the picture the normal
// path makes: not a JPEG or over the bounds (the decoder answers those), CMYK, a profile to
// convert, edges of partial blocks (MCUs) that the turn would move inside the picture (the
// transform runs "perfect" rather than trimming, which would change the picture's size), or
// data the library warns about.
ImageStatus TurnJpeg(const uint8_t* data, size_t size, const JpegTurnRequest& request,
                     TurnedJpeg* out);

// A turned picture with |exif| (when not empty and it fits a marker) as its APP1 segment,
// where EncodeJpeg writes it: straight after the JFIF segment.
ImageStatus WriteTurnedJpeg(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& exif,
                            platform::CByteStream* out);

}  // namespace vt4::imaging
