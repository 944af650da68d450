// Any bytes as a JPEG at 1/8 scale. Whenever the DC decoder accepts a stream, its picture must
// be libjpeg-turbo's own 1/8 decode of the same bytes, pixel for pixel (else abort); the codec's
// 1/8 path, which falls back to the library, runs on every input too. An input whose first byte
// is below 0x30 is, after that byte, the entropy-coded data of a fixed frame (one of three
// samplings, made here with libjpeg) followed by EOI: most such streams decode, so the
// comparison meets every kind of coefficient rather than only the seeds' few.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_dc.h"

using vt4::imaging::CBitmap;

namespace {

constexpr int64_t kMaxPixels = 1 << 22;  // full size: at most 64 K pixels at 1/8

struct Jump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

struct Reader {
  jpeg_decompress_struct cinfo;
  Jump err;
  Reader() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
      std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1);
    };
    err.pub.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&cinfo);
  }
  ~Reader() { jpeg_destroy_decompress(&cinfo); }
};

bool SmallEnough(const jpeg_decompress_struct& c) {
  return int64_t{c.image_width} * c.image_height <= kMaxPixels;
}

// The DC decoder's picture, or null when it refuses the stream.
std::unique_ptr<CBitmap> DcEighth(const uint8_t* data, size_t size) {
  auto r = std::make_unique<Reader>();
  if (setjmp(r->err.jump)) return nullptr;
  jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));  // refuses no bytes
  jpeg_read_header(&r->cinfo, TRUE);
  vt4::imaging::JpegDcFrame frame;
  if (!SmallEnough(r->cinfo) || !vt4::imaging::DescribeJpegDcFrame(r->cinfo, &frame))
    return nullptr;
  auto out = CBitmap::Create((frame.width + 7) / 8, (frame.height + 7) / 8);
  if (!out || vt4::imaging::DecodeJpegDc(frame, out.get()) != vt4::imaging::JpegDcStatus::Ok)
    return nullptr;
  return out;
}

// The library's 1/8 decode; false when it gives up.
bool LibraryEighth(const uint8_t* data, size_t size, CBitmap* out) {
  auto r = std::make_unique<Reader>();
  jpeg_decompress_struct* c = &r->cinfo;
  if (setjmp(r->err.jump)) return false;
  jpeg_mem_src(c, data, static_cast<unsigned long>(size));
  jpeg_read_header(c, TRUE);
  c->out_color_space = JCS_EXT_BGRA;
  c->scale_num = 1;
  c->scale_denom = 8;
  jpeg_start_decompress(c);
  if (static_cast<int>(c->output_width) != out->Width() ||
      static_cast<int>(c->output_height) != out->Height())
    return false;
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(out->Row(static_cast<int>(c->output_scanline)));
    if (jpeg_read_scanlines(c, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(c);
  return true;
}

// The markers up to and including the scan header of a small libjpeg file: |variant| 0 is
// 4:2:0, 1 is 4:2:2 with a restart every two MCUs, 2 is grey.
std::vector<uint8_t> FrameHeader(int variant) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 40;
  c.image_height = 24;
  c.input_components = variant == 2 ? 1 : 3;
  c.in_color_space = variant == 2 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  if (variant == 1) {
    c.comp_info[0].v_samp_factor = 1;
    c.restart_interval = 2;
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(40 * 3, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> header;
  for (size_t i = 2; i + 4 <= size;) {
    const size_t end = i + 2 + (size_t{out[i + 2]} << 8 | out[i + 3]);
    if (out[i + 1] == 0xDA) {
      header.assign(out, out + end);
      break;
    }
    i = end;
  }
  std::free(out);
  return header;
}

void Check(const uint8_t* data, size_t size) {
  if (auto dc = DcEighth(data, size)) {
    auto reference = CBitmap::Create(dc->Width(), dc->Height());
    if (!reference || !LibraryEighth(data, size, reference.get())) abort();
    for (size_t i = 0; i < dc->PixelCount(); ++i)
      if (dc->Data()[i] != reference->Data()[i]) {
        std::fprintf(stderr, "pixel %zu: DC decoder %08x, library %08x\n", i, dc->Data()[i],
                     reference->Data()[i]);
        abort();
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] < 0x30) {
    static const std::vector<uint8_t> headers[3] = {FrameHeader(0), FrameHeader(1), FrameHeader(2)};
    std::vector<uint8_t> file = headers[data[0] % 3];
    file.insert(file.end(), data + 1, data + size);
    file.insert(file.end(), {0xFF, 0xD9});
    Check(file.data(), file.size());
    return 0;
  }
  Check(data, size);
  vt4::imaging::DecodeRequest request;
  request.max_pixels = kMaxPixels;
  request.min_width = request.min_height = 1;
  vt4::imaging::DecodedImage image;
  (void)vt4::imaging::DecodeJpeg(data, size, request, &image);
  return 0;
}
