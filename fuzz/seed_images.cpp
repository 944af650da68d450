// Writes image seeds with our own encoders (JPEG, PNG, BMP at a few sizes and with
// transparency) into the format targets' corpus folders, plus a JPEG whose frame header claims
// a huge size. Usage: seed_images CORPUS_ROOT
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/image.h"
#include "platform/text.h"

using namespace Vt4Image;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  struct Seed { const char* name; int w, h; uint32_t argb; int quality; };
  const Seed seeds[] = {
      {"fuzz_jpeg/a.jpg", 8, 6, 0xFF336699, 50}, {"fuzz_jpeg/b.jpg", 17, 9, 0xFFFF8000, 90},
      {"fuzz_jpeg/c.jpg", 1, 1, 0xFF000000, 10}, {"fuzz_png/e.png", 5, 4, 0x80FF0000, 90},
      {"fuzz_png/f.png", 16, 3, 0xFF00FF00, 90}, {"fuzz_bmp/e.bmp", 3, 5, 0xFF102030, 90},
      {"fuzz_bmp/f.bmp", 7, 2, 0x40A0B0C0, 90},
  };
  for (const char* sub : {"fuzz_jpeg", "fuzz_png", "fuzz_bmp"}) mkdir((folder + "/" + sub).c_str(), 0755);
  int failed = 0;
  for (const Seed& s : seeds) {
    CBaseImage image;
    if (image.CreateCanvas(s.w, s.h, s.argb) != ImageStatus::Ok) return 1;
    Vt4Raster::CBitmap* b = image.Bitmap();
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        if ((x + y) % 3 == 0) b->Row(y)[x] ^= 0x00FFFFFFu;
    if (image.SaveFile(vt4::FromUtf8(folder + "/" + s.name), s.quality, false) != ImageStatus::Ok) {
      fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), s.name);
      failed = 1;
    }
  }
  // The first JPEG again with its frame header claiming 60000 x 60000 pixels.
  std::ifstream in(folder + "/fuzz_jpeg/b.jpg", std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (uint8_t(jpeg[i]) == 0xFF && (uint8_t(jpeg[i + 1]) == 0xC0 || uint8_t(jpeg[i + 1]) == 0xC2)) {
      jpeg[i + 5] = jpeg[i + 7] = char(0xEA);
      jpeg[i + 6] = jpeg[i + 8] = char(0x60);
      std::ofstream(folder + "/fuzz_jpeg/huge.jpg", std::ios::binary) << jpeg;
      break;
    }
  }
  return failed;
}
