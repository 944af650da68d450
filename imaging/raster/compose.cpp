// Fills, area copies, source-over drawing at a position, orientation and colour matrices.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/raster/raster.h"
#include "imaging/raster/pixel_ops.h"

namespace vt4::imaging {

Pixel BlendOver(Pixel dst, Pixel src) { return OverPixel(dst, src); }

// Starts from the alpha bits alone and ANDs every pixel in, so one pixel with alpha 254 clears a
// bit for good and the answer is false.
bool IsOpaque(const CBitmap& bitmap) {
  const Pixel* p = bitmap.Data();
  size_t n = bitmap.PixelCount();
  Pixel all = 0xFF000000u;
  for (size_t i = 0; i < n; ++i) all &= p[i];
  return all == 0xFF000000u;
}

void FillRect(CBitmap& dst, RectI r, Pixel colour, Composite op, const RectI* clip) {
  RectI c = Intersect(r, {0, 0, dst.Width(), dst.Height()});
  if (clip) c = Intersect(c, *clip);
  if (c.w <= 0 || c.h <= 0) return;
  // An opaque colour drawn over anything gives itself, so it shares the plain fill. Alpha 0
  // changes nothing when blended, but under SourceCopy it still overwrites and so erases the area.
  bool copy = op == Composite::SourceCopy || A(colour) == 255;
  if (!copy && A(colour) == 0) return;
  for (int y = c.y; y < c.y + c.h; ++y) {
    Pixel* row = dst.Row(y) + c.x;
    if (copy) {
      std::fill(row, row + c.w, colour);
    } else {
      for (int x = 0; x < c.w; ++x) row[x] = OverPixel(row[x], colour);
    }
  }
}

ImageStatus CopyArea(const CBitmap& src, RectI r, std::unique_ptr<CBitmap>* out) {
  // Unlike FillRect, an overhanging area is refused, not clipped. Subtracting the side keeps r.x +
  // r.w from overflowing: with a source 100 wide and r.w 30, r.x may be at most 70.
  if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x > src.Width() - r.w ||
      r.y > src.Height() - r.h)
    return ImageStatus::InvalidParameter;
  auto bmp = CBitmap::Create(r.w, r.h);
  if (!bmp) return ImageStatus::OutOfMemory;
  for (int y = 0; y < r.h; ++y)
    std::memcpy(bmp->Row(y), src.Row(r.y + y) + r.x, static_cast<size_t>(r.w) * 4);
  *out = std::move(bmp);
  return ImageStatus::Ok;
}

void DrawAt(CBitmap& dst, const CBitmap& src, int x, int y, int alpha, const RectI* clip) {
  alpha = std::clamp(alpha, 0, 255);
  if (alpha == 0) return;
  // A negative x or y is allowed: a 50-wide source at x = -10 leaves c.x = 0 and c.w = 40, and c.x
  // - x starts reading at source column 10.
  RectI c = Intersect({x, y, src.Width(), src.Height()}, {0, 0, dst.Width(), dst.Height()});
  if (clip) c = Intersect(c, *clip);
  if (c.w <= 0 || c.h <= 0) return;
  for (int yy = c.y; yy < c.y + c.h; ++yy)
    OverRow(dst.Row(yy) + c.x, src.Row(yy - y) + (c.x - x), c.w, alpha);
}

// 180 works in place; 90 and 270 replace the bitmap, so references to the old one dangle
// afterwards. On failure the caller's bitmap is unchanged.
ImageStatus RotateClockwise(std::unique_ptr<CBitmap>* bitmap, int degrees) {
  CBitmap& b = **bitmap;
  const int w = b.Width(), h = b.Height();
  if (degrees == 180) {
    Pixel* p = b.Data();
    // Rows have no padding, so reversing the whole array turns both axes at once.
    std::reverse(p, p + b.PixelCount());
    return ImageStatus::Ok;
  }
  if (degrees != 90 && degrees != 270) return ImageStatus::InvalidParameter;
  // Sides are swapped. Old and new bitmap both count against the pixel budget until the move below
  // frees the old.
  auto out = CBitmap::Create(h, w);
  if (!out) return ImageStatus::OutOfMemory;
  // Blocks of 32 x 32 keep both the reads and the scattered writes in cache.
  constexpr int kBlock = 32;
  for (int by = 0; by < h; by += kBlock) {
    const int ey = std::min(by + kBlock, h);
    for (int bx = 0; bx < w; bx += kBlock) {
      const int ex = std::min(bx + kBlock, w);
      for (int y = by; y < ey; ++y) {
        const Pixel* s = b.Row(y);
        for (int x = bx; x < ex; ++x) {
          // Clockwise: source (x, y) goes to (h - 1 - y, x); counter-clockwise to (y, w - 1 - x).
          if (degrees == 90)
            out->Row(x)[h - 1 - y] = s[x];
          else
            out->Row(w - 1 - x)[y] = s[x];
        }
      }
    }
  }
  *bitmap = std::move(out);
  return ImageStatus::Ok;
}

void MirrorHorizontal(CBitmap& bitmap) {
  for (int y = 0; y < bitmap.Height(); ++y) {
    Pixel* row = bitmap.Row(y);
    std::reverse(row, row + bitmap.Width());
  }
}

void MirrorVertical(CBitmap& bitmap) {
  // With an odd height the middle row stays put: of 5 rows, 0 and 4 then 1 and 3 are swapped.
  for (int top = 0, bottom = bitmap.Height() - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(bitmap.Row(top), bitmap.Row(top) + bitmap.Width(), bitmap.Row(bottom));
}

ColorMatrix IdentityMatrix() {
  ColorMatrix m{};
  for (int i = 0; i < 5; ++i) m[i][i] = 1.0f;
  return m;
}

// Row of a times column of b, so the argument order matters.
ColorMatrix Multiply(const ColorMatrix& a, const ColorMatrix& b) {
  ColorMatrix m{};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      float s = 0;
      for (int k = 0; k < 5; ++k) s += a[i][k] * b[k][j];
      m[i][j] = s;
    }
  return m;
}

}  // namespace vt4::imaging
