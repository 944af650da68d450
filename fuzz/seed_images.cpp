// Writes image seeds with our own encoders (JPEG, PNG, BMP, WebP, AVIF at a few sizes and with
// transparency) into the format targets' corpus folders, plus a JPEG whose frame header claims
// a huge size. Usage: seed_images CORPUS_ROOT
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <jpeglib.h>

#include "imaging/image.h"
#include "platform/text.h"
#include "tests/common/jpeg_writer.h"

using namespace vt4::imaging;

namespace {

// Baseline JPEGs straight from libjpeg for the 1/8 decoder: each sampling it handles, restart
// intervals, the library's own and optimized tables, grey.
bool WriteDcSeeds(const std::string& folder) {
  // h0 and v0 are the sampling factors of the first component alone, so with the others at 1x1 a
  // 2, 2 pair gives 4:2:0 and 2, 1 gives 4:2:2. A restart of 0 writes no restart markers.
  struct DcSeed {
    const char* name;
    int components, h0, v0, restart;
    bool optimized;
  };
  const DcSeed seeds[] = {{"420.jpg", 3, 2, 2, 0, false}, {"420_restart.jpg", 3, 2, 2, 2, true},
                          {"422.jpg", 3, 2, 1, 1, false}, {"440.jpg", 3, 1, 2, 0, true},
                          {"444.jpg", 3, 1, 1, 3, true},  {"grey.jpg", 1, 1, 1, 4, false}};
  const std::string dir = folder + "/fuzz_jpeg_dc";
  // The result is ignored because the folder may exist from an earlier run; a folder that could
  // not be made shows up when the first file fails to open.
  mkdir(dir.c_str(), 0755);
  for (const DcSeed& s : seeds) {
    // Neither side is a multiple of 8 or 16, so blocks at the right and bottom edges are only
    // partly covered. At 4:2:0 the image takes 3 x 3 MCUs of 16 x 16, and a restart interval of 2
    // puts markers after MCUs 2, 4, 6 and 8.
    const int w = 45, h = 37;
    std::vector<uint8_t> row(static_cast<size_t>(w) * s.components);
    const std::vector<uint8_t> bytes = vt4::test::WriteJpeg(
        w, h, s.components, s.components == 1 ? JCS_GRAYSCALE : JCS_RGB,
        [&](int y) {
          // Each call overwrites the one shared row, so the returned pointer holds a line only
          // until the next call.
          const size_t line = size_t(y);
          for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<uint8_t>((i * 7 + line * 13 + (i * line) % 29) & 255);
          return row.data();
        },
        [&](jpeg_compress_struct* c) {
          jpeg_set_quality(c, 80, TRUE);
          c->comp_info[0].h_samp_factor = s.h0;
          c->comp_info[0].v_samp_factor = s.v0;
          // Counted in MCUs, so the same interval covers more pixels when the first component is
          // subsampled against.
          c->restart_interval = static_cast<unsigned>(s.restart);
          c->optimize_coding = s.optimized ? TRUE : FALSE;
        });
    std::ofstream f(dir + "/" + s.name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open also lands here, and the remaining seeds are then not written.
    if (!f) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // The top byte of argb is alpha: 0x80FF0000 is half-transparent red, while values starting with
  // FF are opaque.
  struct Seed {
    const char* name;
    int w, h;
    uint32_t argb;
    int quality;
  };
  const Seed seeds[] = {
      {"fuzz_jpeg/a.jpg", 8, 6, 0xFF336699, 50},  {"fuzz_jpeg/b.jpg", 17, 9, 0xFFFF8000, 90},
      {"fuzz_jpeg/c.jpg", 1, 1, 0xFF000000, 10},  {"fuzz_png/e.png", 5, 4, 0x80FF0000, 90},
      {"fuzz_png/f.png", 16, 3, 0xFF00FF00, 90},  {"fuzz_bmp/e.bmp", 3, 5, 0xFF102030, 90},
      {"fuzz_bmp/f.bmp", 7, 2, 0x40A0B0C0, 90},   {"fuzz_webp/a.webp", 9, 7, 0xFF336699, 60},
      {"fuzz_webp/b.webp", 5, 4, 0x80FF0000, 90}, {"fuzz_webp/c.webp", 1, 1, 0xFF000000, 10},
      {"fuzz_avif/a.avif", 9, 7, 0xFF336699, 60}, {"fuzz_avif/b.avif", 5, 4, 0x80FF0000, 90},
      {"fuzz_avif/c.avif", 1, 1, 0xFF000000, 10},
  };
  // Makes one level only, so the root folder itself must already exist.
  for (const char* sub : {"fuzz_jpeg", "fuzz_png", "fuzz_bmp", "fuzz_webp", "fuzz_avif"})
    mkdir((folder + "/" + sub).c_str(), 0755);
  // A save that fails is remembered and the other seeds are still written; a canvas that cannot be
  // created ends the program at once.
  int failed = 0;
  for (const Seed& s : seeds) {
    CBaseImage image;
    if (image.CreateCanvas(s.w, s.h, s.argb) != ImageStatus::Ok) return 1;
    vt4::imaging::CBitmap* b = image.Bitmap();
    // Inverts the colour on every third diagonal so the encoders get more than a flat area. The
    // mask leaves alpha alone: 0x80FF0000 becomes 0x8000FFFF, and the single pixel of a 1 x 1
    // black seed turns white.
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        if ((x + y) % 3 == 0) b->Row(y)[x] ^= 0x00FFFFFFu;
    if (image.SaveFile(vt4::platform::FromUtf8(folder + "/" + s.name), s.quality, false) !=
        ImageStatus::Ok) {
      fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), s.name);
      failed = 1;
    }
  }
  // Reads back a seed saved by the loop above. If it is missing the string stays empty, and both
  // files derived from it are skipped.
  std::ifstream in(folder + "/fuzz_jpeg/b.jpg", std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same with an EXIF block: orientation, a make, a rational and a sub-IFD with a date.
  if (jpeg.size() > 2) {
    // The II mark makes the block little-endian, which is why both helpers below write the low
    // byte first. The length is given explicitly because the literal contains zero bytes.
    std::string tiff("II*\0\x08\0\0\0", 8);
    auto u16 = [&](uint16_t v) {
      tiff += char(v & 0xFF);
      tiff += char(v >> 8);
    };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) tiff += char((v >> (8 * i)) & 0xFF);
    };
    // Offsets count from the start of the TIFF header, not of the file: sub is 62, make 80,
    // rational 88 and date 96. The writes below must keep exactly this order and size, or the
    // entries point at the wrong bytes.
    const uint32_t ifd0 = 8, sub = ifd0 + 2 + 4 * 12 + 4, make = sub + 2 + 12 + 4,
                   rational = make + 8, date = rational + 8;
    u16(4);
    u16(0x0112);
    u16(3);
    u32(1);
    // A short value sits in the first two bytes of the four-byte field, which a little-endian
    // 32-bit write produces.
    u32(6);
    u16(0x010F);
    u16(2);
    // Six bytes with the terminator do not fit the four-byte value field, so the entry holds an
    // offset. The text is padded to 8 bytes where it is written, as the rational offset expects.
    u32(6);
    u32(make);
    u16(0x011A);
    u16(5);
    u32(1);
    u32(rational);
    u16(0x8769);
    u16(4);
    u32(1);
    u32(sub);
    u32(0);
    u16(1);
    u16(0x9003);
    u16(2);
    u32(20);
    u32(date);
    u32(0);
    tiff += std::string("vt4ab\0\0\0", 8);
    u32(72);
    u32(1);
    tiff += std::string("2026:01:02 03:04:05\0", 20);
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    // The segment length counts its own two bytes but not the marker: 6 + 116 + 2 = 124.
    const size_t len = app1.size() + 2;
    std::string segment = std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + app1;
    // The segment goes directly behind the two-byte start-of-image marker.
    std::ofstream(folder + "/fuzz_jpeg/exif.jpg", std::ios::binary)
        << jpeg.substr(0, 2) + segment + jpeg.substr(2);
  }
  // The first JPEG again with its frame header claiming 60000 x 60000 pixels.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (uint8_t(jpeg[i]) == 0xFF &&
        (uint8_t(jpeg[i + 1]) == 0xC0 || uint8_t(jpeg[i + 1]) == 0xC2)) {
      // Height and width follow the marker, a two-byte length and one precision byte, high byte
      // first; 0xEA60 is 60000. Only the header changes, so the scan data still belongs to the
      // small image.
      jpeg[i + 5] = jpeg[i + 7] = char(0xEA);
      jpeg[i + 6] = jpeg[i + 8] = char(0x60);
      std::ofstream(folder + "/fuzz_jpeg/huge.jpg", std::ios::binary) << jpeg;
      break;
    }
  }
  if (!WriteDcSeeds(folder)) failed = 1;
  return failed;
}
