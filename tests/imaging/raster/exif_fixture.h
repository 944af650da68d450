// EXIF test data: TIFF data with an orientation entry, and a PNG carrying it in an eXIf chunk.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "imaging/codecs/codec.h"
#include "platform/byte_stream.h"

namespace vt4::test {

using Bytes = std::vector<uint8_t>;

// TIFF data with IFD 0 holding one orientation entry (SHORT) and a description (ASCII).
inline Bytes OrientationTiff(uint16_t orientation, bool big) {
  auto u16 = [&](Bytes& b, uint32_t v) {
    if (big)
      b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto u32 = [&](Bytes& b, uint32_t v) {
    if (big) {
      u16(b, v >> 16);
      u16(b, v & 0xFFFF);
    } else {
      u16(b, v & 0xFFFF);
      u16(b, v >> 16);
    }
  };
  Bytes t = big ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  u16(t, 42);
  u32(t, 8);
  u16(t, 2);
  u16(t, 0x010E);  // ImageDescription, 4 bytes inline
  u16(t, 2);
  u32(t, 4);
  t.insert(t.end(), {'a', 'b', 'c', 0});
  u16(t, 0x0112);
  u16(t, 3);
  u32(t, 1);
  u16(t, orientation);
  u16(t, 0);
  u32(t, 0);
  return t;
}

// A lossless PNG of |bitmap| with an eXIf chunk holding |tiff|.
inline Bytes PngWithExif(const imaging::CBitmap& bitmap, const Bytes& tiff) {
  platform::CByteStream out;
  if (imaging::EncodePng(bitmap, &out) != imaging::ImageStatus::Ok) return {};
  Bytes png(out.Data(), out.Data() + out.Size());
  Bytes chunk = {uint8_t(tiff.size() >> 24),
                 uint8_t(tiff.size() >> 16),
                 uint8_t(tiff.size() >> 8),
                 uint8_t(tiff.size()),
                 'e',
                 'X',
                 'I',
                 'f'};
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  chunk.insert(chunk.end(),
               {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
  return png;
}

}  // namespace vt4::test
