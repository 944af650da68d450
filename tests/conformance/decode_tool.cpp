// vt4_decode FILE: decodes one picture as the service loads it (default source bound) and
// writes "OK <width> <height>\n" and the pixels (B, G, R, A bytes, rows top to bottom) to
// standard output, or "ERR <status>\n" with exit code 2; standard error gets "PEAK <KiB>", the
// process's own peak resident memory. The conformance runner's side of us.
#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt4_decode FILE\n");
    return 64;
  }
  vt4::imaging::CBaseImage image;
  const vt4::imaging::ImageStatus s = image.LoadFile(vt4::platform::FromUtf8(argv[1]));
  if (s != vt4::imaging::ImageStatus::Ok || !image.Bitmap()) {
    std::printf("ERR %d\n", static_cast<int>(s));
    ReportPeak();
    return 2;
  }
  const vt4::imaging::CBitmap& b = *image.Bitmap();
  std::printf("OK %d %d\n", b.Width(), b.Height());
  std::fwrite(b.Data(), 4, b.PixelCount(), stdout);
  ReportPeak();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
