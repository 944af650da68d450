// The colour and filter commands: each reads its parameters and runs one algorithm on the
// image's bitmap in place. Clamping of the values lives in the algorithms.
#include <algorithm>
#include <array>

#include "language/param_set.h"
#include "imaging/colour/colour_matrix.h"
#include "imaging/colour/filters.h"
#include "imaging/colour/spatial_filter.h"
#include "imaging/image.h"
#include "imaging/operation.h"

namespace Vt4Image {
namespace {

using Vt4Command::CParamSet;

// The colour commands always succeed; an image without pixels has nothing to change.
template <class Fn>
ImageStatus OnColours(CBaseImage& image, Fn fn) {
  if (Vt4Raster::CBitmap* bitmap = image.Bitmap()) fn(*bitmap);
  return ImageStatus::Ok;
}

// A filter on an image without pixels fails as a lock of no bitmap would.
template <class Fn>
ImageStatus OnPixels(CBaseImage& image, Fn fn) {
  Vt4Raster::CBitmap* bitmap = image.Bitmap();
  return bitmap ? fn(*bitmap) : ImageStatus::InvalidParameter;
}

ImageStatus Adjust(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const CColorMatrix m = AdjustMatrix(p.GetInt(u"contrast", 0), p.GetInt(u"brightness", 0),
                                      p.GetInt(u"saturation", 0), p.GetInt(u"hue", 0));
  const std::optional<float> gamma = AdjustGamma(p.GetInt(u"gamma", 0));
  return OnColours(image, [&](Vt4Raster::CBitmap& b) { ApplyColorMatrix(b, m, gamma); });
}

ImageStatus AdjustRgb(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int red = std::clamp(p.GetInt(u"red", 0), -100, 100);
  const int green = std::clamp(p.GetInt(u"green", 0), -100, 100);
  const int blue = std::clamp(p.GetInt(u"blue", 0), -100, 100);
  if (red == 0 && green == 0 && blue == 0) return ImageStatus::Ok;  // the pixels stay untouched
  return OnColours(
      image, [&](Vt4Raster::CBitmap& b) { ApplyColorMatrix(b, GainMatrix(red, green, blue)); });
}

ImageStatus AutoLevel(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const float min = p.GetFloat(u"min", 0.0f), max = p.GetFloat(u"max", 1.0f);
  return OnColours(image, [&](Vt4Raster::CBitmap& b) { Levels(b, min, max); });
}

ImageStatus Negative(CBaseImage& image, const CParamSet&, const CRunContext&) {
  return OnColours(image, [](Vt4Raster::CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); });
}

ImageStatus Sepia(CBaseImage& image, const CParamSet&, const CRunContext&) {
  return OnColours(image, [](Vt4Raster::CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); });
}

ImageStatus Gray(CBaseImage& image, const CParamSet&, const CRunContext&) {
  return OnColours(image, [](Vt4Raster::CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); });
}

ImageStatus Blur(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const float h = p.GetFloat(u"hradius", 5.0f), v = p.GetFloat(u"vradius", 5.0f);
  return OnPixels(image,
                  [&](Vt4Raster::CBitmap& b) { return VtxImageFilter::GaussianBlur(b, h, v); });
}

ImageStatus Smooth(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int weight = std::clamp(p.GetInt(u"weight", 1), 1, 3);
  return OnPixels(image, [&](Vt4Raster::CBitmap& b) {
    VtxImageFilter::CSpatialSmoothing filter(2 * weight + 1);
    return VtxImageFilter::Apply(filter, b);
  });
}

ImageStatus Sharpen(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int weight = std::clamp(p.GetInt(u"weight", 1), 1, 5);
  return OnPixels(image, [&](Vt4Raster::CBitmap& b) {
    VtxImageFilter::CSpatialSharpen filter(weight + 14);
    return VtxImageFilter::Apply(filter, b);
  });
}

ImageStatus JitterOp(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int radius = p.GetInt(u"radius", 8);
  return OnPixels(image, [&](Vt4Raster::CBitmap& b) { return VtxImageFilter::Jitter(b, radius); });
}

ImageStatus Noise(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int amount = p.GetInt(u"amount", 20);
  // "noise" reports success even when it cannot draw.
  if (Vt4Raster::CBitmap* bitmap = image.Bitmap()) VtxImageFilter::AddNoise(*bitmap, amount);
  return ImageStatus::Ok;
}

ImageStatus OilPaintOp(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int radius = p.GetInt(u"radius", 3);
  return OnPixels(image,
                  [&](Vt4Raster::CBitmap& b) { return VtxImageFilter::OilPaint(b, radius); });
}

constexpr std::array<COperation, 6> kColour = {{
    {u"adjust", Adjust},
    {u"adjustrgb", AdjustRgb},
    {u"autolevel", AutoLevel},
    {u"negative", Negative},
    {u"sepia", Sepia},
    {u"gray", Gray},
}};

constexpr std::array<COperation, 6> kFilter = {{
    {u"blur", Blur},
    {u"smooth", Smooth},
    {u"sharpen", Sharpen},
    {u"jitter", JitterOp},
    {u"noise", Noise},
    {u"oilpaint", OilPaintOp},
}};

}  // namespace

std::span<const COperation> ColourOperations() { return kColour; }
std::span<const COperation> FilterOperations() { return kFilter; }

}  // namespace Vt4Image
