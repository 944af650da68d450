// Stretched and affine drawing.
#include "imaging/raster/raster.h"
#include "imaging/raster/pixel_ops.h"

namespace Vt4Raster {

ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF src_rect, RectF dst_rect,
                          const DrawOptions& options) {
  return ImageStatus::NotImplemented;
}

ImageStatus DrawStretched(CBitmap& dst, const CBitmap& src, RectF dst_rect,
                          const DrawOptions& options) {
  return DrawStretched(dst, src, RectF{0, 0, static_cast<float>(src.Width()), static_cast<float>(src.Height())},
                       dst_rect, options);
}

ImageStatus Resample(const CBitmap& src, int w, int h, int mode, std::unique_ptr<CBitmap>* out) {
  if (w <= 0 || h <= 0) return ImageStatus::InvalidParameter;
  auto bmp = CBitmap::Create(w, h);
  if (!bmp) return ImageStatus::OutOfMemory;
  DrawOptions o;
  o.mode = mode;
  o.composite = Composite::SourceCopy;
  ImageStatus s = DrawStretched(*bmp, src, RectF{0, 0, static_cast<float>(w), static_cast<float>(h)}, o);
  if (s != ImageStatus::Ok) return s;
  *out = std::move(bmp);
  return ImageStatus::Ok;
}

ImageStatus DrawParallelogram(CBitmap& dst, const CBitmap& src, PointF upper_left,
                              PointF upper_right, PointF lower_left, const DrawOptions& options) {
  return ImageStatus::NotImplemented;
}

}  // namespace Vt4Raster
