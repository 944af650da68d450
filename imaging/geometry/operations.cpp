// The geometry commands: thumbnail, resize, crop, autocrop, rotate, flip.
#include <algorithm>
#include <cmath>
#include <memory>

#include "language/param_set.h"
#include "imaging/geometry/geometry.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {

using language::CParamSet;

namespace {

// Why a bitmap of this size could not be made.
ImageStatus CreateFailure(int64_t w, int64_t h) {
  // Tells a size that is out of range from a failed allocation, at four bytes a pixel and a limit
  // of 2^31 bytes. For example 30000 x 20000 needs 2,400,000,000 bytes and gives InvalidParameter,
  // while 20000 x 20000 needs 1,600,000,000 and gives OutOfMemory.
  return (w <= 0 || h <= 0 || w * h * 4 > (int64_t{1} << 31)) ? ImageStatus::InvalidParameter
                                                              : ImageStatus::OutOfMemory;
}

int Width(const CBaseImage& image) { return static_cast<int>(image.Width()); }
int Height(const CBaseImage& image) { return static_cast<int>(image.Height()); }

// Side parameters: negative gives 0, then at most |max|.
int ReadSide(const CParamSet& p, std::u16string_view long_name, std::u16string_view short_name,
             int max) {
  // The limit itself is raised to at least 0, so a negative setting yields 0 and not a negative
  // side. With a limit of 2000, 5000 becomes 2000 and -5 becomes 0, which ResizeTo takes as
  // "follow the other side".
  return std::min(std::max(p.GetIntAlias(long_name, short_name, 0), 0), std::max(max, 0));
}

int ReadMode(const CParamSet& p, int def) { return std::clamp(p.GetInt(u"itpmode", def), 0, 7); }

// |scale| percent of the current width, in 0..max. Wider than 32 bits so no scale overflows.
int ScaledWidth(const CBaseImage& image, int scale, int max) {
  // The division truncates: 150 percent of 801 is 120150 / 100 = 1201. A tiny scale can reach 0 (1
  // percent of 50), and ResizeTo then gets two zero sides and answers InvalidParameter.
  int64_t w = int64_t{scale} * Width(image) / 100;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(w, 0), std::max(max, 0)));
}

}  // namespace

// The new bitmap is built beside the old one and swapped in at the end, so any failure leaves the
// image as it was.
ImageStatus ResizeTo(CBaseImage& image, int w, int h, int mode, bool no_enlarge) {
  if (w <= 0 && h <= 0) return ImageStatus::InvalidParameter;
  const CBitmap* src = image.Bitmap();
  if (!src) return ImageStatus::WrongState;
  int64_t sw = Width(image), sh = Height(image);
  int64_t tw = w, th = h;
  // Exactly 0 asks for a derived side. A negative side next to a positive one is not derived; it
  // falls through to the range check and fails as InvalidParameter.
  if (h == 0 && sw > 0) {
    // The given side is capped before the other is derived, so the ratio holds: 800 x 600 asked
    // for width 1000 stays 800 x 600. When both sides are given, |no_enlarge| has no effect.
    if (no_enlarge && sw < tw) tw = sw;
    // Multiplied before dividing, in 64 bits, to keep precision without overflow. 800 x 600 at
    // width 333 gives 600 * 333 / 800 = 249, rounded down.
    th = sh * tw / sw;
  } else if (w == 0 && sh > 0) {
    if (no_enlarge && sh < th) th = sh;
    tw = sw * th / sh;
  }
  // Must come before the casts to int below. It also catches a derived side that truncated to 0,
  // such as 1000 x 1 at width 500.
  if (tw <= 0 || th <= 0 || tw > INT32_MAX || th > INT32_MAX) return CreateFailure(tw, th);
  std::unique_ptr<CBitmap> out;
  ImageStatus st = imaging::Resample(*src, static_cast<int>(tw), static_cast<int>(th),
                                     imaging::ClampMode(mode), &out);
  if (st != ImageStatus::Ok) return st;
  // |src| is the bitmap being replaced, so it must not be read after this call.
  image.ReplaceBitmap(std::move(out));
  return ImageStatus::Ok;
}

ImageStatus FitInBox(CBaseImage& image, int w, int h, int mode, uint32_t colour) {
  if (w <= 0 || h <= 0) return ImageStatus::InvalidParameter;
  const CBitmap* src = image.Bitmap();
  if (!src) return ImageStatus::WrongState;
  float fw = static_cast<float>(w), fh = static_cast<float>(h);
  float sw = static_cast<float>(src->Width()), sh = static_cast<float>(src->Height());
  float k, xoff = 0.0f, yoff = 0.0f;
  // A box wider in proportion than the picture is limited by its height and gets bars left and
  // right; otherwise the width limits and the bars lie above and below. A picture of 800 x 400 in
  // a 400 x 300 box takes the second branch: k = 0.5, drawn 400 x 200 with yoff = 50. k may exceed
  // 1, so small pictures are enlarged.
  if (fw / fh > sw / sh) {
    k = fh / sh;
    xoff = (fw - k * sw) * 0.5f;
  } else {
    k = fw / sw;
    yoff = (fh - k * sh) * 0.5f;
  }
  auto out = CBitmap::Create(w, h);
  if (!out) return CreateFailure(w, h);
  // The fill has to precede the drawing, which covers just the scaled rectangle and leaves the
  // bars in |colour|.
  imaging::Fill(*out, colour);
  imaging::DrawOptions options;
  options.mode = imaging::ClampMode(mode);
  ImageStatus st = imaging::DrawStretched(*out, *src, {xoff, yoff, k * sw, k * sh}, options);
  if (st != ImageStatus::Ok) return st;
  image.ReplaceBitmap(std::move(out));
  return ImageStatus::Ok;
}

ImageStatus RotateBy(CBaseImage& image, int angle, uint32_t colour) {
  // The remainder keeps the sign of |angle|, so -90 stays -90 here and the next line makes it 270.
  // The tests below rely on 0..359.
  angle %= 360;
  if (angle < 0) angle += 360;
  // Tested before the bitmap is fetched, so a zero turn succeeds even on an image without one.
  if (angle == 0) return ImageStatus::Ok;
  CBitmap* src = image.Bitmap();
  if (!src) return ImageStatus::WrongState;
  if (angle == 180) {
    // Both mirrors are the half turn, done in place.
    imaging::MirrorHorizontal(*src);
    imaging::MirrorVertical(*src);
    return ImageStatus::Ok;
  }
  // The turn is made on a clone, so a failure leaves the image's own bitmap in place. An angle of
  // 270 passes 90 to the clockwise call.
  if (angle == 90 || angle == 270) {
    // Counter-clockwise by 90 is clockwise by 270.
    std::unique_ptr<CBitmap> turned = src->Clone();
    if (!turned) return ImageStatus::OutOfMemory;
    ImageStatus st = imaging::RotateClockwise(&turned, 360 - angle);
    if (st != ImageStatus::Ok) return st;
    image.ReplaceBitmap(std::move(turned));
    return ImageStatus::Ok;
  }
  // Rotate the corners by -angle in screen coordinates (y down), which turns the picture
  // counter-clockwise on screen, and move the bounding box to the origin.
  const double a = angle * (3.14159265358979323846 / 180.0);
  const double c = std::cos(a), s = std::sin(a);
  const double w = src->Width(), h = src->Height();
  const double cx[4] = {0, w, w, 0}, cy[4] = {0, 0, h, h};
  double px[4], py[4];
  for (int i = 0; i < 4; ++i) {
    // Corners run top-left, top-right, bottom-right, bottom-left. At 45 degrees a 100 x 100
    // picture gives about (0, 0), (70.7, -70.7), (141.4, 0) and (70.7, 70.7): the top-right corner
    // moves up, which is counter-clockwise with y pointing down.
    px[i] = cx[i] * c + cy[i] * s;
    py[i] = -cx[i] * s + cy[i] * c;
  }
  double minx = *std::min_element(px, px + 4), maxx = *std::max_element(px, px + 4);
  double miny = *std::min_element(py, py + 4), maxy = *std::max_element(py, py + 4);
  // The canvas is the bounding box rounded to whole pixels: 141 x 141 in the 45 degree case.
  long nw = std::lround(maxx - minx), nh = std::lround(maxy - miny);
  // Shifts a corner by the box's minimum, so no coordinate is negative, and rounds it to a whole
  // pixel. At 45 degrees corner 0 lands on (0, 71), corner 1 on (71, 0) and corner 3 on (71, 141).
  auto point = [&](int i) {
    return imaging::PointF{static_cast<float>(std::lround(px[i] - minx)),
                           static_cast<float>(std::lround(py[i] - miny))};
  };
  if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return CreateFailure(nw, nh);
  auto out = CBitmap::Create(static_cast<int>(nw), static_cast<int>(nh));
  if (!out) return CreateFailure(nw, nh);
  imaging::Fill(*out, colour);
  imaging::DrawOptions options;
  options.mode = imaging::kModeHighQualityBicubic;
  // Three corners fix the parallelogram: top-left, top-right and bottom-left. Corner 2 follows
  // from them and serves just for the bounding box.
  ImageStatus st = imaging::DrawParallelogram(*out, *src, point(0), point(1), point(3), options);
  if (st != ImageStatus::Ok) return st;
  image.ReplaceBitmap(std::move(out));
  return ImageStatus::Ok;
}

// Chooses between three requests in order: fit into a box, explicit sides, then a percentage. The
// sides are already limited by ReadSide when the choice is made.
ImageStatus Thumbnail(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  int w = ReadSide(p, u"width", u"w", context.max_resize_width);
  int h = ReadSide(p, u"height", u"h", context.max_resize_height);
  int scale = p.GetIntAlias(u"scale", u"s", 0);
  int mode = ReadMode(p, 7);
  // Fit needs both sides and wins over a scale. With one side missing the flag is ignored and the
  // line goes on as an ordinary thumbnail.
  if (p.GetBool(u"fit") && w > 0 && h > 0)
    return FitInBox(image, w, h, mode, p.GetColor(u"bgcolor", 0xFFFFFFFF));
  if (scale <= 0) return ResizeTo(image, w, h, mode, p.GetBool(u"noenlarge"));
  // A positive scale replaces both sides: the height of 0 makes ResizeTo derive it. "noenlarge" is
  // not consulted here, so scale=200 doubles the width up to the limit.
  return ResizeTo(image, ScaledWidth(image, scale, context.max_resize_width), 0, mode, false);
}

ImageStatus Resize(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  int w = ReadSide(p, u"width", u"w", context.max_resize_width);
  int h = ReadSide(p, u"height", u"h", context.max_resize_height);
  int scale = p.GetIntAlias(u"scale", u"s", 0);
  int mode = ReadMode(p, 2);
  // The scale overrides any width and height given. At 50 percent an 800 x 600 image gets w = 400
  // and h = 0, from which ResizeTo derives 300.
  if (scale > 0) {
    w = ScaledWidth(image, scale, context.max_resize_width);
    h = 0;
  }
  return ResizeTo(image, w, h, mode, false);
}

// Works out the requested rectangle in 64 bits, copies the part that overlaps the image and, if
// the rectangle sticks out, places that part on a canvas of the full requested size.
ImageStatus Crop(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  const CBitmap* src = image.Bitmap();
  if (!src) return ImageStatus::WrongState;
  const int max_w = std::max(context.max_resize_width, 0);
  const int max_h = std::max(context.max_resize_height, 0);
  int64_t x = std::min(std::max(p.GetInt(u"x", -1), -1), max_w);
  int64_t y = std::min(std::max(p.GetInt(u"y", -1), -1), max_h);
  int64_t w = std::clamp(p.GetIntAlias(u"width", u"w", 0), -max_w, max_w);
  int64_t h = std::clamp(p.GetIntAlias(u"height", u"h", 0), -max_h, max_h);
  const int64_t iw = src->Width(), ih = src->Height();
  // A -1 on either axis centres both, and the other coordinate is discarded. For a 400 x 300 crop
  // of 800 x 600 this gives x = 200, y = 150; a crop larger than the image gives negative
  // coordinates, which the canvas step below handles.
  if (x == -1 || y == -1) {
    x = (iw - w) / 2;
    y = (ih - h) / 2;
  }
  // A width of 0 or less is measured back from the right edge: with x = 100 and w = -50 on an 800
  // pixel image, w becomes 650 and the crop ends at 750. The height works the same way.
  if (w <= 0) w = w + iw - x;
  if (h <= 0) h = h + ih - y;
  // The overlap of rectangle and image, with right and bottom exclusive. A 300 wide crop centred
  // on a 100 wide image has x = -100, so left = 0 and right = 100.
  const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  const int64_t right = std::min(x + w, iw), bottom = std::min(y + h, ih);
  // Catches a rectangle wholly outside the image as well as a size still not positive after the
  // adjustment above.
  if (right <= left || bottom <= top) return ImageStatus::InvalidParameter;
  std::unique_ptr<CBitmap> copy;
  ImageStatus st =
      imaging::CopyArea(*src,
                        {static_cast<int>(left), static_cast<int>(top),
                         static_cast<int>(right - left), static_cast<int>(bottom - top)},
                        &copy);
  if (st != ImageStatus::Ok) return st;
  if (x < 0 || x + w > iw || y < 0 || y + h > ih) {
    // Part of the rectangle lies outside: the full requested size over the fill colour.
    auto canvas = w <= INT32_MAX && h <= INT32_MAX
                      ? CBitmap::Create(static_cast<int>(w), static_cast<int>(h))
                      : nullptr;
    // Null stands for a size beyond int as well as a failed Create; CreateFailure works out which
    // status fits from the size.
    if (!canvas) return CreateFailure(w, h);
    Pixel colour = p.GetColor(u"bgcolor", 0xFFFFFFFF);
    // With a fill colour of alpha 0 the canvas stays as Create made it.
    if (imaging::A(colour) != 0) imaging::Fill(*canvas, colour);
    // The offset is how far the rectangle starts before the image: left - x = 0 - (-100) = 100 in
    // the centred 300 wide example, which leaves 100 columns on each side.
    imaging::DrawAt(*canvas, *copy, static_cast<int>(left - x), static_cast<int>(top - y));
    // Moved into |copy| so that one ReplaceBitmap serves both cases.
    copy = std::move(canvas);
  }
  image.ReplaceBitmap(std::move(copy));
  return ImageStatus::Ok;
}

// Finds the outermost rows and columns holding a pixel other than the background, widens them by
// the margins within the image, and copies that area. Edges are inclusive pixel indices
// throughout, unlike the exclusive right and bottom in Crop.
ImageStatus Autocrop(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  const CBitmap* src = image.Bitmap();
  if (!src) return ImageStatus::WrongState;
  const int ml = std::clamp(p.GetInt(u"marginleft", 0), 0, 256);
  const int mt = std::clamp(p.GetInt(u"margintop", 0), 0, 256);
  const int mr = std::clamp(p.GetInt(u"marginright", 0), 0, 256);
  const int mb = std::clamp(p.GetInt(u"marginbottom", 0), 0, 256);
  const Pixel bg = p.GetColor(u"bgcolor", 0xFFFFFFFF);
  const int W = src->Width(), H = src->Height();
  // Compares whole packed pixels, so a difference of one in any channel counts as content. It
  // stops at the first such pixel.
  auto differs = [&](int y) {
    const Pixel* row = src->Row(y);
    for (int x = 0; x < W; ++x)
      if (row[x] != bg) return true;
    return false;
  };
  // Top scans every row, bottom stops above row 0; the same holds for left and right, so an
  // image of background alone gives an empty rectangle. The column scans are done row by row
  // (the first differing column of the image is the least first differing column of a row).
  int top = H - 1;
  for (int y = 0; y < H; ++y)
    if (differs(y)) {
      top = y;
      break;
    }
  int bottom = H > 1 ? 1 : 0;
  for (int y = H - 1; y >= 1; --y)
    if (differs(y)) {
      bottom = y;
      break;
    }
  // W and 0 mean "nothing found yet"; both are turned into real columns after the loop.
  int left = W, right = 0;
  for (int y = 0; y < H; ++y) {
    const Pixel* row = src->Row(y);
    // Each row looks just at columns left of the best so far, so |left| can only shrink and later
    // rows cost less. Once a row has content at columns 3 to 7 of 10, the next row tests columns 0
    // to 2 here and 9 and 8 in the scan from the right.
    for (int x = 0; x < std::min(left, W); ++x)
      if (row[x] != bg) {
        left = x;
        break;
      }
    for (int x = W - 1; x > std::max(right, 0); --x)
      if (row[x] != bg) {
        right = x;
        break;
      }
  }
  // Turns the "nothing found" mark into the last column, since W itself is no valid index for the
  // rectangle.
  if (left == W) left = W - 1;
  if (right == 0) right = W > 1 ? 1 : 0;
  // Margins stop at the image border and add no new pixels: left = 10 with a margin of 20 gives 0.
  const int l = std::max(left - ml, 0), t = std::max(top - mt, 0);
  const int r = std::min(right + mr, W - 1), b = std::min(bottom + mb, H - 1);
  // Crossed edges mean no content was found: a 10 x 10 image of background with no margins has l =
  // 9 and r = 1.
  if (r < l || b < t) return ImageStatus::InvalidParameter;
  std::unique_ptr<CBitmap> out;
  // The + 1 turns inclusive edges into a size: columns 3 to 7 are 7 - 3 + 1 = 5 wide.
  ImageStatus st = imaging::CopyArea(*src, {l, t, r - l + 1, b - t + 1}, &out);
  if (st != ImageStatus::Ok) return st;
  image.ReplaceBitmap(std::move(out));
  return ImageStatus::Ok;
}

int RotateAngle(const CParamSet& p) {
  // Clamping comes first, so out-of-range angles do not wrap: 450 becomes 360 and then 0, and -90
  // becomes 0. A clockwise quarter turn is therefore written as 270.
  return std::clamp(p.GetIntAlias(u"degree", u"angle", 0), 0, 360) % 360;
}

ImageStatus Rotate(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  return RotateBy(image, RotateAngle(p), p.GetColor(u"bgcolor", 0xFFFFFFFF));
}

ImageStatus Flip(CBaseImage& image, const CParamSet& p, const CRunContext&) {
  CBitmap* bitmap = image.Bitmap();
  // Nothing to mirror counts as success here, whereas Crop and Autocrop answer WrongState without
  // a bitmap.
  if (!bitmap) return ImageStatus::Ok;
  // Both mirrors change the image's bitmap in place. With both flags set the result is the half
  // turn that RotateBy makes at 180.
  if (p.GetBool(u"horizontal")) imaging::MirrorHorizontal(*bitmap);
  if (p.GetBool(u"vertical")) imaging::MirrorVertical(*bitmap);
  return ImageStatus::Ok;
}

namespace {

using T = ParamType;

// Shared by thumbnail and resize, which read the mode through the same ReadMode but with different
// defaults.
constexpr std::string_view kModeHelp =
    "interpolation: 0 default, 1 low, 2 high, 3 bilinear, 4 bicubic, 5 nearest, "
    "6 high-quality bilinear, 7 high-quality bicubic";

// Descriptive text: Thumbnail reads its parameters with names, aliases and defaults of its own, so
// a change there has to be repeated here. The "7" matches ReadMode(p, 7).
constexpr CParamInfo kThumbnailParams[] = {
    {"width", "w", T::kInteger, "0", "0..MaxResizeWidth, negative gives 0",
     "target width; 0 follows the aspect ratio"},
    {"height", "h", T::kInteger, "0", "0..MaxResizeHeight, negative gives 0",
     "target height; 0 follows the aspect ratio"},
    {"scale", "s", T::kInteger, "0", "", "when positive: width in percent of the current width"},
    {"itpmode", "", T::kInteger, "7", "clamped to 0..7", kModeHelp},
    {"fit", "", T::kFlag, "", "", "fit the whole image into width x height and fill the rest"},
    {"noenlarge", "", T::kFlag, "", "",
     "never make the image larger (requests that give one side only)"},
    {"bgcolor", "", T::kColour, "#FFFFFFFF", "", "fill of the free area (with fit)"},
};

// Differs from the thumbnail table in its default mode, "2" to match ReadMode(p, 2), and has no
// fit, noenlarge or bgcolor because Resize does not read them.
constexpr CParamInfo kResizeParams[] = {
    {"width", "w", T::kInteger, "0", "0..MaxResizeWidth, negative gives 0",
     "target width; 0 follows the aspect ratio"},
    {"height", "h", T::kInteger, "0", "0..MaxResizeHeight, negative gives 0",
     "target height; 0 follows the aspect ratio"},
    {"scale", "s", T::kInteger, "0", "",
     "when positive: width in percent of the current width, height follows; overrides both"},
    {"itpmode", "", T::kInteger, "2", "clamped to 0..7", kModeHelp},
};

constexpr CParamInfo kCropParams[] = {
    {"x", "", T::kInteger, "-1", "-1..MaxResizeWidth, below -1 gives -1",
     "left edge; -1 centres the rectangle"},
    {"y", "", T::kInteger, "-1", "-1..MaxResizeHeight, below -1 gives -1",
     "top edge; -1 centres the rectangle"},
    {"width", "w", T::kInteger, "0", "clamped to -MaxResizeWidth..MaxResizeWidth",
     "crop width; 0 or negative: up to the right edge less its magnitude"},
    {"height", "h", T::kInteger, "0", "clamped to -MaxResizeHeight..MaxResizeHeight",
     "crop height; 0 or negative: up to the bottom edge less its magnitude"},
    {"bgcolor", "", T::kColour, "#FFFFFFFF", "", "fill of the rectangle's part outside the image"},
};

constexpr CParamInfo kAutocropParams[] = {
    {"marginleft", "", T::kInteger, "0", "clamped to 0..256", "pixels kept left of the content"},
    {"margintop", "", T::kInteger, "0", "clamped to 0..256", "pixels kept above the content"},
    {"marginright", "", T::kInteger, "0", "clamped to 0..256", "pixels kept right of the content"},
    {"marginbottom", "", T::kInteger, "0", "clamped to 0..256", "pixels kept below the content"},
    {"bgcolor", "", T::kColour, "#FFFFFFFF", "",
     "background trimmed away (exact match, alpha included)"},
};

// There is no interpolation entry because RotateBy fixes the mode itself for free angles.
constexpr CParamInfo kRotateParams[] = {
    {"degree", "angle", T::kInteger, "0", "clamped to 0..360, then modulo 360",
     "counter-clockwise rotation in degrees"},
    {"bgcolor", "", T::kColour, "#FFFFFFFF", "", "fill of the corners a free rotation uncovers"},
};

constexpr CParamInfo kFlipParams[] = {
    {"horizontal", "", T::kFlag, "", "", "mirror left-right"},
    {"vertical", "", T::kFlag, "", "", "mirror top-bottom (after the horizontal mirror)"},
};

constexpr std::string_view kThumbnailHelp =
    "scale the image to a width and/or height, or fit it into a box";

// The command registry merges these entries with other modules' tables by list_position, so the
// numbers are places in a shared list and may have gaps, as between 2 and 5. "thumb" and
// "thumbnail" are two entries with the same function, help and parameters.
constexpr COperation kGeometryOperations[] = {
    {.name = u"thumb",
     .run = Thumbnail,
     .help = kThumbnailHelp,
     .params = kThumbnailParams,
     .list_position = 0},
    {.name = u"thumbnail",
     .run = Thumbnail,
     .help = kThumbnailHelp,
     .params = kThumbnailParams,
     .list_position = 1},
    {.name = u"resize",
     .run = Resize,
     .help = "resample the image to a new size",
     .params = kResizeParams,
     .list_position = 2},
    {.name = u"crop",
     .run = Crop,
     .help = "cut a rectangle out of the image",
     .params = kCropParams,
     .list_position = 5},
    {.name = u"autocrop",
     .run = Autocrop,
     .help = "trim a uniform background from the edges",
     .params = kAutocropParams,
     .list_position = 6},
    {.name = u"rotate",
     .run = Rotate,
     .help = "rotate counter-clockwise by an angle",
     .params = kRotateParams,
     .list_position = 7},
    {.name = u"flip",
     .run = Flip,
     .help = "mirror the image",
     .params = kFlipParams,
     .list_position = 8},
};

}  // namespace

// The array has static storage, so the span, and pointers to its entries that FindOperation hands
// out, stay valid for the life of the program.
std::span<const COperation> GeometryOperations() { return kGeometryOperations; }

}  // namespace vt4::imaging
