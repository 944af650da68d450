// vt4_decode [--eighth] FILE: decodes one picture as the service loads it (default source bound)
// and writes "OK <width> <height>\n" and the pixels (B, G, R, A bytes, rows top to bottom) to
// standard output, or "ERR <status>\n" with exit code 2; standard error gets "PEAK <KiB>", the
// process's own peak resident memory, and for a PNG whether the fast row reader agrees with
// libpng's ("PNG READERS ..."). --eighth loads with a size hint of one pixel, as a
// thumbnail far smaller than the picture does: a JPEG at 1/8 of its size. The conformance
// runner's side of us.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/png_fast.h"
#include "imaging/image.h"
#include "platform/text.h"

namespace {

// VmHWM of this process image (the rusage figure of a child also counts the memory of the
// process that started it, up to the exec).
void ReportPeak() {
#if defined(__SANITIZE_ADDRESS__)
  std::fputs("SANITIZED\n", stderr);  // shadow memory and quarantine: peaks are not ours
#endif
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0)
      std::fprintf(stderr, "PEAK %ld\n", std::atol(line + 6));
  std::fclose(f);
}

// For a PNG, both row readers on the same bytes, after the measured decode so that the peak
// stays the service's: "PNG READERS fast|libpng same|differ" on standard error. Wherever the
// fast reader takes a file it must agree with libpng's bit for bit.
void ReportPngReaders(const char* path) {
  using namespace vt4::imaging;
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (Sniff(bytes.data(), bytes.size()) != Format::Png) return;
  DecodedImage fast, slow;
  PngDecodeReport report;
  const ImageStatus a =
      DecodePngUsing(PngRowReader::Fast, bytes.data(), bytes.size(), {}, &fast, &report);
  const ImageStatus b = DecodePngUsing(PngRowReader::Libpng, bytes.data(), bytes.size(), {}, &slow);
  bool same = a == b;
  if (same && a == ImageStatus::Ok) {
    const CBitmap& x = *fast.bitmap;
    const CBitmap& y = *slow.bitmap;
    same = x.Width() == y.Width() && x.Height() == y.Height() &&
           std::memcmp(x.Data(), y.Data(), x.PixelCount() * 4) == 0 && fast.exif == slow.exif &&
           fast.icc == slow.icc;
  }
  std::fprintf(stderr, "PNG READERS %s %s\n", report.fast ? "fast" : "libpng",
               same ? "same" : "differ");
}

}  // namespace

int main(int argc, char** argv) {
  const bool eighth = argc == 3 && std::strcmp(argv[1], "--eighth") == 0;
  if (argc != 2 && !eighth) {
    std::fprintf(stderr, "usage: vt4_decode [--eighth] FILE\n");
    return 64;
  }
  vt4::imaging::CBaseImage image;
  vt4::imaging::DecodeHint hint;
  if (eighth) hint.min_width = hint.min_height = 1;
  const vt4::imaging::ImageStatus s = image.LoadFile(vt4::platform::FromUtf8(argv[argc - 1]), hint);
  if (s != vt4::imaging::ImageStatus::Ok || !image.Bitmap()) {
    std::printf("ERR %d\n", static_cast<int>(s));
    ReportPeak();
    if (!eighth) ReportPngReaders(argv[argc - 1]);
    return 2;
  }
  const vt4::imaging::CBitmap& b = *image.Bitmap();
  std::printf("OK %d %d\n", b.Width(), b.Height());
  std::fwrite(b.Data(), 4, b.PixelCount(), stdout);
  ReportPeak();
  if (!eighth) ReportPngReaders(argv[argc - 1]);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
