// Any bytes as a JPEG at 1/8 scale. Whenever the DC decoder accepts a stream, its picture must
// be libjpeg-turbo's own 1/8 decode of the same bytes, pixel for pixel (else abort); the codec's
// 1/8 path, which falls back to the library, runs on every input too. An input whose first byte
// is below 0x30 is, after that byte, the entropy-coded data of a fixed frame (one of three
// samplings, made here with libjpeg) followed by EOI: most such streams decode, so the
// comparison meets every kind of coefficient rather than only the seeds' few.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_dc.h"
#include "tests/common/jpeg_eighth.h"
#include "tests/common/jpeg_writer.h"

using vt4::imaging::CBitmap;

namespace {

constexpr int64_t kMaxPixels = 1 << 22;  // full size: at most 64 K pixels at 1/8

// The markers up to and including the scan header of a small libjpeg file: |variant| 0 is
// 4:2:0, 1 is 4:2:2 with a restart every two MCUs, 2 is grey.
std::vector<uint8_t> FrameHeader(int variant) {
  const std::vector<uint8_t> row(40 * 3, 128);
  const std::vector<uint8_t> file = vt4::test::WriteJpeg(
      40, 24, variant == 2 ? 1 : 3, variant == 2 ? JCS_GRAYSCALE : JCS_RGB,
      [&](int) { return row.data(); },
      [&](jpeg_compress_struct* c) {
        if (variant == 1) {
          c->comp_info[0].v_samp_factor = 1;
          c->restart_interval = 2;
        }
      });
  for (size_t i = 2; i + 4 <= file.size();) {
    const size_t end = i + 2 + (size_t{file[i + 2]} << 8 | file[i + 3]);
    if (file[i + 1] == 0xDA) return std::vector<uint8_t>(file.begin(), file.begin() + end);
    i = end;
  }
  return {};
}

void Check(const uint8_t* data, size_t size) {
  std::unique_ptr<CBitmap> dc;
  if (vt4::test::DcEighth(data, size, &dc, kMaxPixels) == vt4::imaging::JpegDcStatus::Ok) {
    auto reference = vt4::test::LibraryEighth(data, size);
    if (!reference || reference->Width() != dc->Width() || reference->Height() != dc->Height())
      abort();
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
