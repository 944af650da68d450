// EXIF orientation: the tag read and reset in the TIFF data itself (the block is written back
// into JPEG results byte for byte, so only the two value bytes change), and the eight layouts.
#include "imaging/codecs/orientation.h"

namespace vt4::imaging {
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

namespace {

// A turn as the matrix that maps a pixel's offset from the centre, x right and y down:
// x' = a x + b y, y' = c x + d y.
struct Matrix {
  int a, b, c, d;
};
constexpr Matrix kMatrices[] = {
    {1, 0, 0, 1},    // none
    {-1, 0, 0, 1},   // mirror
    {1, 0, 0, -1},   // flip
    {0, 1, 1, 0},    // transpose
    {0, -1, -1, 0},  // transverse
    {0, -1, 1, 0},   // 90 clockwise: right goes down
    {-1, 0, 0, -1},  // 180
    {0, 1, -1, 0},   // 270 clockwise
};

Matrix MatrixOf(Turn t) { return kMatrices[static_cast<int>(t)]; }

}  // namespace

Turn Then(Turn first, Turn second) {
  const Matrix f = MatrixOf(first), s = MatrixOf(second);
  const Matrix m{s.a * f.a + s.b * f.c, s.a * f.b + s.b * f.d, s.c * f.a + s.d * f.c,
                 s.c * f.b + s.d * f.d};
  for (int i = 0; i < 8; ++i) {
    const Matrix& k = kMatrices[i];
    if (k.a == m.a && k.b == m.b && k.c == m.c && k.d == m.d) return static_cast<Turn>(i);
  }
  return Turn::kNone;  // unreachable: the eight are closed under composition
}

Turn UprightTurn(int orientation) {
  static constexpr Turn kUpright[] = {Turn::kNone,      Turn::kNone,       Turn::kMirror,
                                      Turn::kRotate180, Turn::kFlip,       Turn::kTranspose,
                                      Turn::kRotate90,  Turn::kTransverse, Turn::kRotate270};
  return orientation >= 1 && orientation <= 8 ? kUpright[orientation] : Turn::kNone;
}

std::unique_ptr<imaging::CBitmap> TurnBitmap(const imaging::CBitmap& src, Turn turn) {
  const int w = src.Width(), h = src.Height();
  const bool swap = TurnSwapsSides(turn);
  auto out = imaging::CBitmap::Create(swap ? h : w, swap ? w : h);
  if (!out) return nullptr;
  const int ow = out->Width(), oh = out->Height();
  // The source of output pixel (x, y) is the inverse (transposed) matrix applied to its offset
  // from the centre: sx = a x + c y + x0, sy = b x + d y + y0.
  const Matrix m = MatrixOf(turn);
  const int x0 = (w - 1 - m.a * (ow - 1) - m.c * (oh - 1)) / 2;
  const int y0 = (h - 1 - m.b * (ow - 1) - m.d * (oh - 1)) / 2;
  for (int y = 0; y < oh; ++y) {
    imaging::Pixel* row = out->Row(y);
    int sx = m.c * y + x0, sy = m.d * y + y0;
    for (int x = 0; x < ow; ++x, sx += m.a, sy += m.b) row[x] = src.At(sx, sy);
  }
  return out;
}

std::unique_ptr<imaging::CBitmap> Upright(const imaging::CBitmap& src, int orientation) {
  return TurnBitmap(src, UprightTurn(orientation));
}

}  // namespace vt4::imaging
