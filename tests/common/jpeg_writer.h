// JPEG files straight from libjpeg, for fixtures and fuzz seeds that need a chosen sampling,
// restart interval, table kind or scan layout rather than what the engine's encoder writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace vt4::test {

// Compresses |h| rows of |w| pixels of |components| samples in |space|; |row(y)| gives row y.
// |settings| runs after libjpeg's defaults and before compression starts.
inline std::vector<uint8_t> WriteJpeg(
    int w, int h, int components, J_COLOR_SPACE space,
    const std::function<const uint8_t*(int)>& row,
    const std::function<void(jpeg_compress_struct*)>& settings = {}) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  if (settings) settings(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(row(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

}  // namespace vt4::test
