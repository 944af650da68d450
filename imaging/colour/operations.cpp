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

namespace vt4::imaging {
namespace {

using language::CParamSet;

// The colour commands always succeed; an image without pixels has nothing to change.
template <class Fn>
ImageStatus OnColours(CBaseImage& image, Fn fn) {
  // A null bitmap skips fn, and whatever fn returns is dropped, so a caller cannot learn of a
  // failure inside it.
  if (imaging::CBitmap* bitmap = image.Bitmap()) fn(*bitmap);
  return ImageStatus::Ok;
}

// A filter on an image without pixels fails as a lock of no bitmap would.
template <class Fn>
ImageStatus OnPixels(CBaseImage& image, Fn fn) {
  imaging::CBitmap* bitmap = image.Bitmap();
  // The status of fn goes back to the caller unchanged, so a filter that stops early can report
  // it, as Apply does with Aborted.
  return bitmap ? fn(*bitmap) : ImageStatus::InvalidParameter;
}

// The values go on unclamped. The matrix and the gamma are both built before the bitmap is looked
// up, then handed over in one ApplyColorMatrix call.
ImageStatus Adjust(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const CColorMatrix m = AdjustMatrix(p.GetInt(u"contrast", 0), p.GetInt(u"brightness", 0),
                                      p.GetInt(u"saturation", 0), p.GetInt(u"hue", 0));
  // Gamma travels beside the matrix because a power curve is not linear and cannot be folded into
  // matrix coefficients.
  const std::optional<float> gamma = AdjustGamma(p.GetInt(u"gamma", 0));
  return OnColours(image, [&](imaging::CBitmap& b) { ApplyColorMatrix(b, m, gamma); });
}

ImageStatus AdjustRgb(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  // The gains are clamped here, before GainMatrix sees them: red=250 becomes 100.
  const int red = std::clamp(p.GetInt(u"red", 0), -100, 100);
  const int green = std::clamp(p.GetInt(u"green", 0), -100, 100);
  const int blue = std::clamp(p.GetInt(u"blue", 0), -100, 100);
  if (red == 0 && green == 0 && blue == 0) return ImageStatus::Ok;  // the pixels stay untouched
  return OnColours(image,
                   [&](imaging::CBitmap& b) { ApplyColorMatrix(b, GainMatrix(red, green, blue)); });
}

// Both levels are passed to Levels as read; their order is not checked here. Without parameters
// the range is 0 to 1.
ImageStatus AutoLevel(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const float min = p.GetFloat(u"min", 0.0f), max = p.GetFloat(u"max", 1.0f);
  return OnColours(image, [&](imaging::CBitmap& b) { Levels(b, min, max); });
}

ImageStatus Negative(CBaseImage& image, const CParamSet&, const CRunContext&) {
  // The matrix is built inside the lambda, so no work is done for an image without pixels. Sepia
  // and Gray follow the same pattern.
  return OnColours(image, [](imaging::CBitmap& b) { ApplyColorMatrix(b, NegativeMatrix()); });
}

ImageStatus Sepia(CBaseImage& image, const CParamSet&, const CRunContext&) {
  return OnColours(image, [](imaging::CBitmap& b) { ApplyColorMatrix(b, SepiaMatrix()); });
}

ImageStatus Gray(CBaseImage& image, const CParamSet&, const CRunContext&) {
  return OnColours(image, [](imaging::CBitmap& b) { ApplyColorMatrix(b, GrayMatrix()); });
}

// The two radii are independent, so a command can blur more along one axis than along the other; a
// radius left out is 5, not the value of its partner.
ImageStatus Blur(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const float h = p.GetFloat(u"hradius", 5.0f), v = p.GetFloat(u"vradius", 5.0f);
  return OnPixels(image, [&](imaging::CBitmap& b) { return imaging::GaussianBlur(b, h, v); });
}

ImageStatus Smooth(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  // Weights 1, 2 and 3 give sides 3, 5 and 7 through 2 * weight + 1. The side is then odd and
  // within the range the filter's constructor accepts, so it is used as it is.
  const int weight = std::clamp(p.GetInt(u"weight", 1), 1, 3);
  return OnPixels(image, [&](imaging::CBitmap& b) {
    imaging::CSpatialSmoothing filter(2 * weight + 1);
    // All weights of this filter are 1, so Apply takes its sliding-sum path and a 7x7 box costs
    // about as much per pixel as a 3x3 one.
    return imaging::Apply(filter, b);
  });
}

ImageStatus Sharpen(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int weight = std::clamp(p.GetInt(u"weight", 1), 1, 5);
  return OnPixels(image, [&](imaging::CBitmap& b) {
    // The centre weight runs from 15 to 19 against eight neighbours of -1 and a divisor of 7. At
    // weight 1 the kernel sums to 15 - 8 = 7, so flat areas keep their level; at weight 5 it sums
    // to 11, and a flat 100 becomes 1100 / 7, truncated to 157.
    imaging::CSpatialSharpen filter(weight + 14);
    return imaging::Apply(filter, b);
  });
}

ImageStatus JitterOp(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  // The radius goes on unclamped; the bounds in kJitterParams are not applied at this level.
  const int radius = p.GetInt(u"radius", 8);
  return OnPixels(image, [&](imaging::CBitmap& b) { return imaging::Jitter(b, radius); });
}

// Skips OnPixels on purpose: that helper would turn a missing bitmap into InvalidParameter.
ImageStatus Noise(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int amount = p.GetInt(u"amount", 20);
  // "noise" reports success even when it cannot draw.
  if (imaging::CBitmap* bitmap = image.Bitmap()) imaging::AddNoise(*bitmap, amount);
  // Reached with or without a bitmap, and no outcome of AddNoise is looked at.
  return ImageStatus::Ok;
}

ImageStatus OilPaintOp(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const int radius = p.GetInt(u"radius", 3);
  return OnPixels(image, [&](imaging::CBitmap& b) { return imaging::OilPaint(b, radius); });
}

using T = ParamType;

// The defaults are text for the reader, while Adjust takes its own from the second argument of
// each GetInt. A default changed in one place has to be changed in the other, and the same holds
// for every table below.
constexpr CParamInfo kAdjustParams[] = {
    {"contrast", "", T::kInteger, "0", "clamped to -100..100", "contrast change in percent"},
    {"brightness", "", T::kInteger, "0", "clamped to -100..100",
     "brightness shift in percent of full scale"},
    {"saturation", "", T::kInteger, "0", "clamped to -100..100",
     "saturation change in percent (-100 gives grey)"},
    {"hue", "", T::kInteger, "0", "clamped to -100..100", "hue rotation; 100 is 180 degrees"},
    {"gamma", "", T::kInteger, "0", "clamped to -100..100", "gamma change; 0 leaves gamma alone"},
};

// Unlike the other colour parameters, these bounds are enforced by the handler itself, so a change
// of range belongs in AdjustRgb too.
constexpr CParamInfo kAdjustRgbParams[] = {
    {"red", "", T::kInteger, "0", "clamped to -100..100", "red gain in percent"},
    {"green", "", T::kInteger, "0", "clamped to -100..100", "green gain in percent"},
    {"blue", "", T::kInteger, "0", "clamped to -100..100", "blue gain in percent"},
};

// kNumber matches the GetFloat calls in AutoLevel; the type has to follow the getter, or the
// reference would describe the wrong syntax.
constexpr CParamInfo kAutoLevelParams[] = {
    {"min", "", T::kNumber, "0", "0..1, not above 0 (or not a number) gives 0",
     "input level that becomes black"},
    {"max", "", T::kNumber, "1", "0..1, not above 0 (or not a number) gives 0",
     "input level that becomes full intensity"},
};

constexpr CParamInfo kBlurParams[] = {
    {"hradius", "", T::kNumber, "5", "1..256, not above 1 (or not a number) gives 1",
     "horizontal radius in pixels"},
    {"vradius", "", T::kNumber, "5", "1..256, not above 1 (or not a number) gives 1",
     "vertical radius in pixels"},
};

constexpr CParamInfo kSmoothParams[] = {
    {"weight", "", T::kInteger, "1", "clamped to 1..3", "1, 2, 3: a 3x3, 5x5, 7x7 box"},
};

// The offset of 14 is the one Sharpen adds, so the default 1 stands for a centre weight of 15.
constexpr CParamInfo kSharpenParams[] = {
    {"weight", "", T::kInteger, "1", "clamped to 1..5",
     "centre weight less 14; above 1 also brightens"},
};

constexpr CParamInfo kJitterParams[] = {
    {"radius", "", T::kInteger, "8", "clamped to 2..32", "largest displacement in pixels"},
};

// By the formula in the help text the default 20 allows an opacity up to 20 * 256 / 100 = 51.2.
constexpr CParamInfo kNoiseParams[] = {
    {"amount", "", T::kInteger, "20", "clamped to 0..300",
     "strength: speckle opacity up to amount x 256 / 100"},
};

constexpr CParamInfo kOilPaintParams[] = {
    {"radius", "", T::kInteger, "3", "clamped to 2..8", "half-width of the square window"},
};

// The list positions interleave with kFilter: 9 to 13 and 17 here, 14 to 16 and 18 to 20 there, so
// a new command must avoid the numbers of both tables. The array size is written out and has to
// grow with the entries. Commands that read no parameters leave .params out.
constexpr std::array<COperation, 6> kColour = {{
    {.name = u"adjust",
     .run = Adjust,
     .help = "change contrast, brightness, saturation, hue and gamma",
     .params = kAdjustParams,
     .list_position = 9},
    {.name = u"adjustrgb",
     .run = AdjustRgb,
     .help = "scale the red, green and blue channels",
     .params = kAdjustRgbParams,
     .list_position = 10},
    {.name = u"autolevel",
     .run = AutoLevel,
     .help = "stretch the levels between min and max",
     .params = kAutoLevelParams,
     .list_position = 11},
    {.name = u"negative", .run = Negative, .help = "invert the colours", .list_position = 12},
    {.name = u"sepia", .run = Sepia, .help = "tone the image in sepia", .list_position = 13},
    {.name = u"gray", .run = Gray, .help = "turn the image to grey", .list_position = 17},
}};

// The handlers JitterOp and OilPaintOp carry a suffix because Jitter and OilPaint already name the
// algorithms they call in this namespace.
constexpr std::array<COperation, 6> kFilter = {{
    {.name = u"blur",
     .run = Blur,
     .help = "Gaussian blur, the same cost for any radius",
     .params = kBlurParams,
     .list_position = 14},
    {.name = u"smooth",
     .run = Smooth,
     .help = "box filter",
     .params = kSmoothParams,
     .list_position = 15},
    {.name = u"sharpen",
     .run = Sharpen,
     .help = "sharpen with a 3x3 kernel",
     .params = kSharpenParams,
     .list_position = 16},
    {.name = u"jitter",
     .run = JitterOp,
     .help = "move pixels by random small offsets",
     .params = kJitterParams,
     .list_position = 18},
    {.name = u"noise",
     .run = Noise,
     .help = "add random speckles",
     .params = kNoiseParams,
     .list_position = 19},
    {.name = u"oilpaint",
     .run = OilPaintOp,
     .help = "oil-paint effect",
     .params = kOilPaintParams,
     .list_position = 20},
}};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it. The same goes for FilterOperations.
std::span<const COperation> ColourOperations() { return kColour; }
std::span<const COperation> FilterOperations() { return kFilter; }

}  // namespace vt4::imaging
