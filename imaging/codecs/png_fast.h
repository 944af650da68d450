// The image data of the common PNGs (not interlaced; 8-bit samples of colour types 0, 2, 3,
// 4, 6, or grey and palette indices of 1, 2 or 4 bits) in one pass: the IDAT chunks inflated at
// once by libdeflate, the rows unfiltered and turned into the working format. libpng still reads
// the header chunks (so that palettes, tRNS, profiles, EXIF and every bound stay its decisions);
// this replaces only its row reading, and gives up, touching nothing but the bitmap's pixels, on
// anything it does not take or any fault it meets: libpng then reads the rows as it always did.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "imaging/codecs/codec.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// What the header chunks say about turning samples into pixels.
struct PngSampleLayout {
  int width = 0, height = 0;
  int colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  int depth = 8;        // bits a sample: 8, or 1, 2, 4 for types 0 and 3
  // Types 0 and 3: the pixel of each sample value (the palette with its tRNS alpha, or grey
  // scaled to 8 bits with its transparent key).
  std::array<Pixel, 256> lookup{};
  // Type 2 with tRNS: the colour that is transparent.
  bool has_key = false;
  uint8_t key_r = 0, key_g = 0, key_b = 0;
};

// An eXIf chunk after the image data (where ImageMagick writes it), which libpng keeps when
// no eXIf came before the data. In: whether one did; out: the body of the one after it.
struct PngLateExif {
  bool before_data = false;
  const uint8_t* body = nullptr;
  uint32_t length = 0;
};

// Decodes the rows from the IDAT chunk whose header starts at |first_idat| into |bitmap|
// (layout.width x layout.height) and checks the chunks that follow up to IEND. True when the
// bitmap holds the whole image exactly as libpng would have read it and the rest of the file
// is one that libpng reads to its end without a fault or a change to what it keeps.
bool ReadPngRowsFast(const uint8_t* data, size_t size, size_t first_idat,
                     const PngSampleLayout& layout, const DecodeRequest& request, CBitmap* bitmap,
                     PngLateExif* exif);

// Which row reader DecodePng uses: the fast one where it takes the file (the default), or
// libpng's alone. Tests, benchmarks and the fuzzer compare the two.
enum class PngRowReader { Fast, Libpng };
struct PngDecodeReport {
  bool fast = false;  // the fast reader decoded the rows
};
ImageStatus DecodePngUsing(PngRowReader reader, const uint8_t* data, size_t size,
                           const DecodeRequest& request, DecodedImage* out,
                           PngDecodeReport* report = nullptr);

}  // namespace vt4::imaging
