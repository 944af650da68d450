// Drawing on CBitmap: fills, area copies, source-over compositing, stretched and affine
// drawing with eight interpolation modes, quarter turns and mirrors, colour matrices.
//
// Coordinates: pixel (i, j) covers the square [i, i+1) x [j, j+1); its centre is (i + 0.5,
// j + 0.5) (the "half" pixel offset). Every stretched or affine draw uses that convention.
//
// Compositing: colours are non-premultiplied ARGB. Source-over of a source pixel (sa, sc) onto
// a destination pixel (da, dc) gives ra = sa + da (255 - sa) / 255 and
// rc = (sc sa + dc da (255 - sa) / 255) / ra, rounded. The alpha factor (0..255) of the draws
// scales every source alpha by factor / 255 first (the identity colour matrix with the
// alpha-to-alpha element set to factor / 255). Resampling weights colours by alpha wherever
// alpha varies (premultiplied form), so a transparent pixel's colour never bleeds into its
// neighbours; a source of one alpha throughout (any opaque picture) is filtered as it is.
//
// Interpolation modes (the numbers callers pass; out of range is clamped to 0..7):
//   0 default               = bilinear
//   1 low quality           = bilinear
//   2 high quality          = high-quality bilinear
//   3 bilinear              triangle kernel, not widened on reduction (aliases when shrinking)
//   4 bicubic               Catmull-Rom, not widened on reduction
//   5 nearest neighbour     the source pixel whose square holds the sample point
//   6 high-quality bilinear triangle kernel widened by the reduction factor (a true prefilter)
//   7 high-quality bicubic  Catmull-Rom widened by the reduction factor: the best mode
// On enlargement the high-quality modes equal their plain kernels.
//
// All functions are single-threaded and allocate only bounded scratch memory (a few rows, or
// the once-filtered intermediate of a stretch). Functions returning ImageStatus answer Ok or
// OutOfMemory (scratch memory) unless stated otherwise; a draw that fails leaves dst unchanged.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

enum InterpolationMode : int {
  kModeDefault = 0,
  kModeLowQuality = 1,
  kModeHighQuality = 2,
  kModeBilinear = 3,
  kModeBicubic = 4,
  kModeNearest = 5,
  kModeHighQualityBilinear = 6,
  kModeHighQualityBicubic = 7,
};
inline int ClampMode(int mode) { return mode < 0 ? 0 : (mode > 7 ? 7 : mode); }

struct RectI {
  int x = 0, y = 0, w = 0, h = 0;
};
struct RectF {
  float x = 0, y = 0, w = 0, h = 0;
};
struct PointF {
  float x = 0, y = 0;
};

enum class Composite {
  SourceOver,  // blend onto the destination
  SourceCopy,  // replace the destination pixels (alpha included)
};

// Settings of one draw, the state a drawing context would carry.
struct DrawOptions {
  int mode = kModeDefault;  // interpolation mode 0..7
  int alpha = 255;          // source alpha factor 0..255
  Composite composite = Composite::SourceOver;
  const RectI* clip = nullptr;  // destination pixels outside stay untouched
};

// ---- fills and copies -------------------------------------------------------------------

// Fills r (clipped to the bitmap and to |clip|) with colour.
void FillRect(CBitmap& dst, RectI r, Pixel colour, Composite op = Composite::SourceCopy,
              const RectI* clip = nullptr);
inline void Fill(CBitmap& dst, Pixel colour) {
  FillRect(dst, {0, 0, dst.Width(), dst.Height()}, colour);
}

// Copies the area r of src into a new bitmap. InvalidParameter when r is empty or not wholly
// inside src; OutOfMemory when the bitmap cannot be made.
ImageStatus CopyArea(const CBitmap& src, RectI r, std::unique_ptr<CBitmap>* out);

// ---- drawing ----------------------------------------------------------------------------

// Draws src at its own size with its top-left corner at (x, y): source-over, source alpha
// scaled by alpha / 255, clipped to dst and |clip|. No resampling.
void DrawAt(CBitmap& dst, const CBitmap& src, int x, int y, int alpha = 255,
            const RectI* clip = nullptr);

// Draws the source rectangle src_rect of src stretched onto the destination rectangle
// dst_rect (both floating point, "half" pixel offset). Destination pixels that the rectangle
// covers only in part get that fraction of coverage (smooth edges at fractional positions);
// samples are taken only from inside src_rect (its edge pixels repeat outward).
ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF src_rect, RectF dst_rect,
                          const DrawOptions& options);
// The whole source.
ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF dst_rect,
                          const DrawOptions& options);

// A new w x h bitmap holding the whole of src resampled (the common "resize" case).
// InvalidParameter for a non-positive side, OutOfMemory when memory runs out.
ImageStatus Resample(const CBitmap& src, int w, int h, int mode, std::unique_ptr<CBitmap>* out);

// Draws the whole of src onto the parallelogram whose corners are upper_left (the source's
// (0, 0)), upper_right (the source's (w, 0)) and lower_left (the source's (0, h)); the fourth
// corner follows. Edges are anti-aliased by coverage. Mode 5 samples the nearest pixel, 0, 1,
// 2, 3 and 6 bilinear, 4 and 7 bicubic; the high-quality modes 2, 6 and 7 prefilter a source
// that the parallelogram shrinks.
ImageStatus DrawParallelogram(CBitmap& dst, const CBitmap& src, PointF upper_left,
                              PointF upper_right, PointF lower_left, const DrawOptions& options);

// ---- orientation ------------------------------------------------------------------------

// Turns the bitmap clockwise by 90, 180 or 270 degrees (any other value: InvalidParameter).
// 180 works in place; 90 and 270 replace *bitmap by a new bitmap of swapped size (on
// OutOfMemory *bitmap is unchanged). A counter-clockwise quarter turn is 270 here.
ImageStatus RotateClockwise(std::unique_ptr<CBitmap>* bitmap, int degrees);
void MirrorHorizontal(CBitmap& bitmap);  // left-right
void MirrorVertical(CBitmap& bitmap);    // top-bottom

// ---- colour -----------------------------------------------------------------------------

// 5 x 5 matrix M[row][column]: each pixel, as the row vector [r g b a 1] scaled to 0..1, gets
// channel j = r M[0][j] + g M[1][j] + b M[2][j] + a M[3][j] + M[4][j], clamped to 0..1 and
// rounded back to 0..255. Column 4 is ignored.
using ColorMatrix = std::array<std::array<float, 5>, 5>;
ColorMatrix IdentityMatrix();
ColorMatrix Multiply(const ColorMatrix& a, const ColorMatrix& b);  // a first, then b

// The pass that applies a matrix to a bitmap is the colour module's ApplyColorMatrix.

// ---- pixel helpers ----------------------------------------------------------------------

// Source-over of one non-premultiplied pixel onto another (the rule above), alpha factor 255.
Pixel BlendOver(Pixel dst, Pixel src);
// True when every pixel of the bitmap has alpha 255.
bool IsOpaque(const CBitmap& bitmap);

}  // namespace vt4::imaging
