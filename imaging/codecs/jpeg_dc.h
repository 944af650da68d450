// The 1/8-scale picture of a baseline Huffman JPEG, one pixel per luma block, for thumbnails.
// libjpeg-turbo decodes every coefficient at that scale; this decoder reads only what the 1/8
// picture uses (the DC of blocks that get a 1x1 IDCT, the few AC terms of those that get a 2x2
// one) and skips the rest in one table lookup a symbol. It gives libjpeg-turbo's own 1/8 result:
// the same reduced IDCTs, box upsampling and integer YCbCr->RGB. Any stream it does not take
// or cannot decode cleanly (a bad code, a marker or the end of the data inside the scan, a
// wrong restart, a trailer other than EOI) is refused, so that the caller decodes it as
// before.
#pragma once
#include <cstddef>
#include <cstdint>

#include "imaging/raster/bitmap.h"

struct jpeg_decompress_struct;  // libjpeg's

namespace vt4::imaging {

// A Huffman table as the file defines it (libjpeg's JHUFF_TBL arrays).
struct JpegDcHuffman {
  const uint8_t* counts = nullptr;   // [17]: [n] codes of length n, 1..16
  const uint8_t* symbols = nullptr;  // [256]
};

struct JpegDcComponent {
  int h = 1, v = 1;                 // sampling factors
  const uint16_t* quant = nullptr;  // 64 steps, natural order
  JpegDcHuffman dc, ac;             // tables of its scan
};

// A frame read as one interleaved scan (or the one component of a grey picture).
struct JpegDcFrame {
  int width = 0, height = 0;
  int component_count = 0;        // 1: grey; 3: YCbCr
  JpegDcComponent components[3];  // frame order
  int scan_order[3] = {};         // frame index of each scan component, in scan order
  int restart_interval = 0;       // MCUs; 0 = none
  const uint8_t* data = nullptr;  // entropy-coded bytes after the scan header ...
  size_t size = 0;                // ... to the end of the file
};

// The frame of a header that libjpeg has read (jpeg_read_header), pointing into its tables and
// its source, when it is one this decoder takes: baseline or extended sequential Huffman,
// 8-bit, grey or YCbCr (as the library judged the markers), one scan for all components.
bool DescribeJpegDcFrame(const jpeg_decompress_struct& cinfo, JpegDcFrame* frame);

enum class JpegDcStatus { Ok, Unsupported, BadData };

// Fills |out|, which must be ceil(width / 8) x ceil(height / 8), in the working format
// (opaque). Reads nothing outside data[0, size); allocates only an MCU row of samples. On any
// status but Ok the bitmap holds garbage.
JpegDcStatus DecodeJpegDc(const JpegDcFrame& frame, CBitmap* out);

}  // namespace vt4::imaging
