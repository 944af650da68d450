// EXIF orientation: the tag read and reset in the TIFF data itself (the block is written back
// into JPEG results byte for byte, so only the two value bytes change), and the eight layouts.
#include "imaging/codecs/orientation.h"

namespace Vt4Codec {
namespace {

// Offset of the orientation value's two bytes in |exif|, or 0; |big| receives the byte order.
size_t OrientationValue(const std::vector<uint8_t>& exif, bool* big) {
  const uint8_t* d = exif.data();
  const size_t n = exif.size();
  constexpr size_t kTiff = 6;  // after "Exif\0\0"
  if (n < kTiff + 8) return 0;
  if (d[kTiff] == 'M' && d[kTiff + 1] == 'M')
    *big = true;
  else if (d[kTiff] == 'I' && d[kTiff + 1] == 'I')
    *big = false;
  else
    return 0;
  auto u16 = [&](size_t at) -> uint32_t {
    return *big ? (uint32_t{d[at]} << 8) | d[at + 1] : d[at] | (uint32_t{d[at + 1]} << 8);
  };
  auto u32 = [&](size_t at) -> uint64_t {
    return *big ? (uint64_t{u16(at)} << 16) | u16(at + 2) : u16(at) | (uint64_t{u16(at + 2)} << 16);
  };
  const uint64_t ifd = kTiff + u32(kTiff + 4);
  if (ifd + 2 > n) return 0;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + uint64_t{i} * 12;
    if (e + 12 > n) return 0;
    if (u16(e) != 0x0112) continue;
    // SHORT, one value: stored in the entry's first two value bytes.
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 0;
    return static_cast<size_t>(e + 8);
  }
  return 0;
}

}  // namespace

int ExifOrientation(const std::vector<uint8_t>& exif) {
  bool big = false;
  const size_t at = OrientationValue(exif, &big);
  if (!at) return 0;
  const int v = big ? (exif[at] << 8) | exif[at + 1] : exif[at] | (exif[at + 1] << 8);
  return v >= 1 && v <= 8 ? v : 0;
}

bool ResetExifOrientation(std::vector<uint8_t>* exif) {
  if (ExifOrientation(*exif) == 0) return false;
  bool big = false;
  const size_t at = OrientationValue(*exif, &big);
  (*exif)[at] = big ? 0 : 1;
  (*exif)[at + 1] = big ? 1 : 0;
  return true;
}

std::unique_ptr<Vt4Raster::CBitmap> Upright(const Vt4Raster::CBitmap& src, int orientation) {
  const int w = src.Width(), h = src.Height();
  const bool swap = OrientationSwapsSides(orientation);
  auto out = Vt4Raster::CBitmap::Create(swap ? h : w, swap ? w : h);
  if (!out) return nullptr;
  const int ow = out->Width(), oh = out->Height();
  for (int y = 0; y < oh; ++y) {
    Vt4Raster::Pixel* row = out->Row(y);
    for (int x = 0; x < ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;  // mirrored
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // half turn
        case 4:
          sy = h - 1 - y;
          break;  // mirrored upside down
        case 5:
          sx = y;
          sy = x;
          break;  // transposed
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;  // stored a quarter anticlockwise
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transversed
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // stored a quarter clockwise
        default:
          break;
      }
      row[x] = src.At(sx, sy);
    }
  }
  return out;
}

}  // namespace Vt4Codec
