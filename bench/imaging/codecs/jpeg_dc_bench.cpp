// The 1/8 JPEG decode: the DC decoder against libjpeg-turbo's own 1/8 decode of the same bytes
// in memory, alternating, median of many rounds; and how far apart their pixels are.
//   vt4_jpeg_dc_bench [--rounds N] FILE.jpg...
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/imaging/codecs/decode_bench.h"
#include "imaging/codecs/jpeg_dc.h"

namespace {

using vt4::imaging::CBitmap;

// Each file named on the command line is read into memory once and then decoded by both sides
// through Run, which owns the libjpeg state and wraps Decode. One untimed pass per side sizes the
// two bitmaps and shows whether both sides take the file; the timed rounds then decode into those
// same bitmaps. The last pictures are compared channel by channel for the difference columns.
// libjpeg reports fatal errors by a jump back into Decode, so the cleanup sits in Run, outside the
// jump.
struct Jump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg's error_exit must not return. The cast from c->err back to Jump holds only while pub is
// the first member of Jump.
void OnError(j_common_ptr c) { std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1); }

struct Decoder {
  jpeg_decompress_struct cinfo;
  Jump err;
};

// Header through libjpeg, then either its 1/8 decode (as imaging/codecs/jpeg.cpp runs it) or
// ours. False when the file does not decode that way.
bool Decode(Decoder* d, const std::vector<uint8_t>& bytes, bool ours,
            std::unique_ptr<CBitmap>* out) {
  jpeg_decompress_struct* ci = &d->cinfo;
  ci->err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = OnError;
  d->err.pub.emit_message = [](j_common_ptr, int) {};
  // A fatal libjpeg error in a later call lands here a second time with a nonzero value. The
  // decoder state lives on the heap, not in locals of this function, so it is still intact for Run
  // to destroy.
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(ci);
  jpeg_mem_src(ci, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(ci, TRUE);
  ci->out_color_space = JCS_EXT_BGRA;
  ci->scale_num = 1;
  ci->scale_denom = 8;
  // Rounds up as libjpeg does for a 1/8 scale: a width of 1000 gives 125, 1001 gives 126. The rows
  // handed to libjpeg below rely on this match.
  const int ow = static_cast<int>((ci->image_width + 7) / 8);
  const int oh = static_cast<int>((ci->image_height + 7) / 8);
  if (!*out || (*out)->Width() != ow || (*out)->Height() != oh) *out = CBitmap::Create(ow, oh);
  // Our side needs only the parsed header, so it leaves before jpeg_start_decompress.
  if (ours) {
    vt4::imaging::JpegDcFrame f;
    return vt4::imaging::DescribeJpegDcFrame(*ci, &f) &&
           vt4::imaging::DecodeJpegDc(f, out->get()) == vt4::imaging::JpegDcStatus::Ok;
  }
  // libjpeg may deliver fewer rows than asked, so each turn starts again from output_scanline.
  // With 375 rows the last full request starts at 352 and the next asks for the 7 rows from 368.
  jpeg_start_decompress(ci);
  while (ci->output_scanline < ci->output_height) {
    JSAMPROW rows[16];
    const int y = static_cast<int>(ci->output_scanline);
    const int n = std::min<int>(16, oh - y);
    for (int i = 0; i < n; ++i) rows[i] = reinterpret_cast<JSAMPROW>((*out)->Row(y + i));
    if (jpeg_read_scanlines(ci, rows, static_cast<JDIMENSION>(n)) == 0) break;
  }
  // Raises an error, and so returns false through the jump, if rows are still unread.
  jpeg_finish_decompress(ci);
  return true;
}

// make_unique zeroes the Decoder, and the destroy call runs whether Decode succeeded, failed or
// jumped. The time of a round therefore includes set-up, header parsing and teardown on both
// sides.
bool Run(const std::vector<uint8_t>& bytes, bool ours, std::unique_ptr<CBitmap>* out) {
  auto d = std::make_unique<Decoder>();
  const bool ok = Decode(d.get(), bytes, ours, out);
  jpeg_destroy_decompress(&d->cinfo);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  vt4::bench::DecodeBenchArgs args;
  if (!vt4::bench::ParseDecodeBenchArgs(argc, argv, "vt4_jpeg_dc_bench", "jpg", 41, &args))
    return 2;
  const int rounds = args.rounds;
  const std::vector<std::string>& files = args.files;
  std::printf("%-28s %11s %9s %9s %7s %7s %8s %8s\n", "file", "size", "libjpeg", "dc", "ratio",
              "maxdiff", "meandiff", "PSNR");
  for (const std::string& path : files) {
    const std::vector<uint8_t> bytes = vt4::bench::FileBytes(path);
    std::unique_ptr<CBitmap> ref, ours;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!Run(bytes, false, &ref) || !Run(bytes, true, &ours)) {
      std::printf("%-28s not taken by the DC decoder\n", name.c_str());
      continue;
    }
    std::vector<double> lib_ms, dc_ms;
    for (int r = 0; r < rounds; ++r)
      for (int side = 0; side < 2; ++side) {
        const auto t0 = std::chrono::steady_clock::now();
        Run(bytes, side == 1, side == 1 ? &ours : &ref);
        const std::chrono::duration<double, std::milli> t = std::chrono::steady_clock::now() - t0;
        (side == 1 ? dc_ms : lib_ms).push_back(t.count());
      }
    int maxdiff = 0;
    double sum = 0, sq = 0;
    const size_t n = ref->PixelCount();
    // Shifts 0, 8 and 16 cover blue, green and red; alpha is left out, hence the divisor of 3
    // samples per pixel below.
    for (size_t i = 0; i < n; ++i)
      for (int shift = 0; shift < 24; shift += 8) {
        const int d =
            std::abs(int((ref->Data()[i] >> shift) & 255) - int((ours->Data()[i] >> shift) & 255));
        maxdiff = std::max(maxdiff, d);
        sum += d;
        sq += double(d) * d;
      }
    const double mse = sq / (3.0 * n);
    const double lib = vt4::bench::Median(lib_ms), dc = vt4::bench::Median(dc_ms);
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", ref->Width() * 8, ref->Height() * 8);
    // A ratio above 1 means the DC decoder is faster. PSNR is 10 * log10(65025 / mse), about 48.13
    // dB at an mse of 1; identical pictures would divide by zero and print "inf".
    std::printf("%-28s %11s %7.2fms %7.2fms %6.2fx %7d %8.4f %8s\n", name.c_str(), size, lib, dc,
                lib / dc, maxdiff, sum / (3.0 * n),
                mse == 0 ? "inf" : std::to_string(10 * std::log10(255.0 * 255.0 / mse)).c_str());
  }
  return 0;
}
