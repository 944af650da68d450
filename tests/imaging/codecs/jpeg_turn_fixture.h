// JPEG sources for the lossless-turn tests and jpegtran's picture of them, to compare with.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/codec.h"
#include "imaging/raster/bitmap.h"
#include "platform/byte_stream.h"
#include "tests/common/temp_folder.h"

namespace vt4::test {

using Bytes = std::vector<uint8_t>;
using imaging::ImageStatus;

// A photo-like picture: smooth ramps with a few hard edges, so that every block differs.
inline std::unique_ptr<imaging::CBitmap> Picture(int w, int h) {
  auto b = imaging::CBitmap::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The cells are 11 by 7 pixels, out of step with 8 or 16 pixel blocks, so the steps of 0, 40
      // or 80 fall inside blocks.
      const int edge = ((x / 11 + y / 7) % 3) * 40;
      // The masks wrap sums past 255: for w = 64, x = 63, y = 0 red is 251 + 80 = 331, stored as
      // 75, one more hard edge.
      b->Set(x, y,
             imaging::Argb(255, (x * 255 / w + edge) & 255, (y * 255 / h) & 255,
                           (x * y / 3 + edge) & 255));
    }
  return b;
}

// TIFF data whose IFD 0 holds only an orientation entry (little-endian).
inline Bytes ExifWithOrientation(uint16_t orientation) {
  // After the Exif marker, offsets count from the II: the IFD at 8 has one entry, tag 0x0112, type
  // SHORT, count 1. Orientation 6 is stored as 6, 0 and padded to four bytes.
  Bytes e = {'E',
             'x',
             'i',
             'f',
             0,
             0,
             'I',
             'I',
             42,
             0,
             8,
             0,
             0,
             0,
             1,
             0,
             0x12,
             0x01,
             3,
             0,
             1,
             0,
             0,
             0,
             uint8_t(orientation),
             uint8_t(orientation >> 8),
             0,
             0,
             0,
             0,
             0,
             0};
  return e;
}

inline Bytes Jpeg(int w, int h, const Bytes& exif = {}) {
  platform::CByteStream out;
  EXPECT_EQ(imaging::EncodeJpeg(*Picture(w, h), 85, exif, &out), ImageStatus::Ok);
  return Bytes(out.Data(), out.Data() + out.Size());
}

// A failed decode is recorded but does not stop the test, so callers must check the bitmap for
// null.
inline imaging::DecodedImage Decoded(const Bytes& jpeg) {
  imaging::DecodedImage d;
  EXPECT_EQ(imaging::Decode(jpeg.data(), jpeg.size(), {}, &d), ImageStatus::Ok);
  return d;
}

// Compares decoded pixels, since two writers can code the same picture in different bytes.
inline bool SamePixels(const Bytes& a, const Bytes& b) {
  const imaging::DecodedImage da = Decoded(a), db = Decoded(b);
  if (!da.bitmap || !db.bitmap) return false;
  // Equal sizes keep the loop, bounded by the first picture, inside the second.
  if (da.bitmap->Width() != db.bitmap->Width() || da.bitmap->Height() != db.bitmap->Height())
    return false;
  for (int y = 0; y < da.bitmap->Height(); ++y)
    for (int x = 0; x < da.bitmap->Width(); ++x)
      if (da.bitmap->At(x, y) != db.bitmap->At(x, y)) return false;
  return true;
}

// jpegtran's picture of |source| with |args| ("-rotate 90" ...).
inline Bytes Jpegtran(const Bytes& source, const std::string& args) {
  test::TempFolder dir;
  const std::string in = dir / "in.jpg", out = dir / "out.jpg";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // jpegtran reads it.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(source.data()),
             static_cast<std::streamsize>(source.size()));
  // With -perfect jpegtran fails instead of leaving partial edge blocks unturned.
  const std::string command =
      "jpegtran -copy none -perfect " + args + " -outfile '" + out + "' '" + in + "'";
  const int rc = std::system(command.c_str());
  // The shell's status is packed, so the exit code has to be extracted.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
  std::ifstream f(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace vt4::test
