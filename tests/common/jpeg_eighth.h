// The two 1/8 decodes the DC decoder must agree on, for its tests and its fuzzer: the DC
// decoder alone on the header libjpeg reads, and libjpeg-turbo's own scaled decode.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <jpeglib.h>

#include "imaging/codecs/jpeg_dc.h"
#include "imaging/raster/bitmap.h"

namespace vt4::test {

// A decompressor whose errors jump back to its owner and whose warnings are silent.
struct JpegReader {
  struct Jump {
    jpeg_error_mgr pub;
    jmp_buf jump;
  };
  jpeg_decompress_struct cinfo;
  Jump err;
  JpegReader() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
      std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1);
    };
    err.pub.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&cinfo);
  }
  ~JpegReader() { jpeg_destroy_decompress(&cinfo); }
};

// The DC decoder's status; |out| holds its picture when Ok. Frames of more than |max_pixels|
// at full size count as Unsupported.
inline imaging::JpegDcStatus DcEighth(const uint8_t* data, size_t size,
                                      std::unique_ptr<imaging::CBitmap>* out,
                                      int64_t max_pixels = INT64_MAX) {
  auto r = std::make_unique<JpegReader>();
  if (setjmp(r->err.jump)) return imaging::JpegDcStatus::Unsupported;
  jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r->cinfo, TRUE);
  imaging::JpegDcFrame frame;
  if (int64_t{r->cinfo.image_width} * r->cinfo.image_height > max_pixels ||
      !imaging::DescribeJpegDcFrame(r->cinfo, &frame))
    return imaging::JpegDcStatus::Unsupported;
  *out = imaging::CBitmap::Create((frame.width + 7) / 8, (frame.height + 7) / 8);
  if (!*out) return imaging::JpegDcStatus::Unsupported;
  return imaging::DecodeJpegDc(frame, out->get());
}

// libjpeg-turbo's own 1/8 decode, as the codec ran it before the DC decoder; null when the
// library gives up.
inline std::unique_ptr<imaging::CBitmap> LibraryEighth(const uint8_t* data, size_t size) {
  // The picture lives beside the reader, not in a local the jump could leave stale.
  struct State {
    JpegReader reader;
    std::unique_ptr<imaging::CBitmap> out;
  };
  auto st = std::make_unique<State>();
  jpeg_decompress_struct* c = &st->reader.cinfo;
  if (setjmp(st->reader.err.jump)) return nullptr;
  jpeg_mem_src(c, data, static_cast<unsigned long>(size));
  jpeg_read_header(c, TRUE);
  c->out_color_space = JCS_EXT_BGRA;
  c->scale_num = 1;
  c->scale_denom = 8;
  jpeg_start_decompress(c);
  st->out = imaging::CBitmap::Create(static_cast<int>(c->output_width),
                                     static_cast<int>(c->output_height));
  if (!st->out) return nullptr;
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(st->out->Row(static_cast<int>(c->output_scanline)));
    if (jpeg_read_scanlines(c, &row, 1) != 1) return nullptr;
  }
  jpeg_finish_decompress(c);
  return std::move(st->out);
}

}  // namespace vt4::test
