// Small pictures of every format, made in memory with our encoders or the libraries directly.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/raster/bitmap.h"
#include "tests/common/temp_folder.h"

namespace vt4::test {

using Bytes = std::vector<uint8_t>;
using imaging::Pixel;

// A w x h pattern whose pixel (x, y) is f(x, y).
std::unique_ptr<imaging::CBitmap> Pattern(int w, int h, const std::function<Pixel(int, int)>& f);

// JPEG straight from libjpeg: CMYK (Adobe-inverted values, as Adobe writers store them), or
// grey. |cmyk| holds 4 bytes per pixel as they are to be stored; without |adobe_marker| the
// file is plain CMYK with no APP14 segment.
Bytes JpegCmyk(int w, int h, const std::vector<uint8_t>& cmyk, bool adobe_marker = true);
Bytes JpegGrey(int w, int h, uint8_t value);
// A JPEG of raw samples (|components| bytes a pixel: 1 grey, 3 RGB, 4 CMYK as stored, written
// with the Adobe marker) at |quality|, without chroma subsampling when |full_chroma|, carrying
// |icc_profile| when it is not empty.
Bytes JpegSamples(int w, int h, int components, const Bytes& samples, int quality = 90,
                  bool full_chroma = false, const Bytes& icc_profile = {});
// A JPEG with an APP1 EXIF block holding the given ASCII tags of IFD 0 (tag -> text).
Bytes JpegWithExif(int w, int h, const std::vector<std::pair<uint16_t, std::string>>& tags);

struct PngLayout {
  int colour_type = 6;  // PNG_COLOR_TYPE_*
  int depth = 8;
  bool interlace = false;
  std::vector<uint8_t> palette;  // RGB triples, for colour type 3
  std::vector<uint8_t> trns;     // alpha per palette index
};
// Rows of raw samples in the PNG layout for that colour type and depth.
Bytes Png(int w, int h, const PngLayout& layout, const std::vector<std::vector<uint8_t>>& rows);

// A GIF through giflib: one image with a palette, optional transparent index and interlace.
Bytes Gif(int w, int h, const std::vector<uint8_t>& palette_rgb,
          const std::vector<uint8_t>& indices, int transparent, bool interlace);

// A TIFF written by libtiff to a temporary file and read back: 8-bit samples, interleaved.
struct TiffLayout {
  int photometric = 2;  // PHOTOMETRIC_*: 2 RGB, 8 CIELab
  int samples = 4;      // with 4 (RGB) the fourth is unassociated alpha
  int orientation = 1;  // ORIENTATION_*
  bool big = false;     // BigTIFF
  int tile = 0;         // tile side (a multiple of 16), 0 = one strip
};
Bytes Tiff(int w, int h, const TiffLayout& layout, const std::vector<uint8_t>& samples);
// An RGBA (unassociated alpha) TIFF.
Bytes TiffRgba(int w, int h, const std::vector<uint8_t>& rgba);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// PNG chunk CRC, to build hostile chunks that still pass or deliberately fail the check.
uint32_t Crc32(const uint8_t* p, size_t n);

}  // namespace vt4::test
