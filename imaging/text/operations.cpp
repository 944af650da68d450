// The "text", "frame" and "merge" commands: parameters as the command language gives them,
// then the drawing code in text_draw, frame and merge.
#include <algorithm>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/text/frame.h"
#include "imaging/text/merge.h"
#include "imaging/text/text_draw.h"
#include "imaging/text/text_library.h"
#include "platform/text.h"

namespace vt4::imaging {
namespace {

using language::CParamSet;

// Positions and sizes: negative gives 0, then at most the configured limit.
int32_t Bounded(int32_t v, int32_t limit) { return std::min(std::max(v, 0), std::max(limit, 0)); }

// Out-of-range numbers are pulled into range rather than refused, so a bad size or position
// changes the look of the text but does not fail the command.
ImageStatus RunText(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  // Without the text libraries nothing could be drawn: say so instead of answering success.
  if (!TextStack()) return ImageStatus::FontFamilyNotFound;
  // Read first because both GetText calls below need it; one flag decides the decoding of text and
  // font alike.
  const bool utf8 = p.GetBool(u"utf8");
  TextDescription d;
  const std::u16string text = p.GetText(u"text", utf8);
  d.font_name = p.GetText(u"font", utf8);
  float size = p.GetFloat(u"fontsize", 12.0f);
  // Negated on purpose: comparisons with NaN are false, so a plain "less than" test would let NaN
  // through, and the std::min below would then return it. A size of 1.5 gives 2, and 5000 gives
  // 1000.
  if (!(size > 2.0f)) size = 2.0f;  // NaN too
  d.font_size = std::min(size, 1000.0f);
  // Clamped, not masked: 16 becomes 15 and switches on all four style bits, while a negative value
  // becomes 0, plain text.
  d.font_style = std::clamp(p.GetInt(u"fontstyle", 0), 0, 15);
  d.align = std::clamp(p.GetInt(u"align", 0), 0, 2);
  d.right_to_left = p.GetBool(u"rightleft");
  d.vertical = p.GetBool(u"vertical");
  d.wrap = p.GetBool(u"wrap");
  LayoutRect rect;
  // Position and size are limited separately, so x + width can reach twice max_resize_width.
  // DrawText cuts the region it draws to the bitmap.
  rect.x = static_cast<float>(Bounded(p.GetInt(u"x", 0), context.max_resize_width));
  rect.y = static_cast<float>(Bounded(p.GetInt(u"y", 0), context.max_resize_height));
  // DrawText takes 0 as unbounded in that direction, so a negative width such as -5 also ends up
  // unbounded, not empty.
  rect.width =
      static_cast<float>(Bounded(p.GetIntAlias(u"width", u"w", 0), context.max_resize_width));
  rect.height =
      static_cast<float>(Bounded(p.GetIntAlias(u"height", u"h", 0), context.max_resize_height));
  const uint32_t colour = p.GetColor(u"color", 0xFFFFFFFFu);
  // The two ends differ in kind: -1 lands on 0, the filled outline, while 9 lands on 5, sub-pixel
  // text rendering.
  const int hint = std::clamp(p.GetInt(u"hint", 5), 0, 5);
  DrawText(image, d, text, rect, colour, hint);
  return ImageStatus::Ok;  // drawing itself never fails the command
}

ImageStatus RunFrame(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  const std::u16string name = p.GetString(u"name");
  // Stops here because ApplyFrame would otherwise be asked for a definition file called just
  // ".xml".
  if (name.empty()) return ImageStatus::FileNotFound;
  return ApplyFrame(image, context.frame_folder, name);
}

// The caller supplies the three words, so one function serves both axes. An empty or unknown word
// is no error: it gives kByPosition, and ApplyMerge then uses x or y. "CENTER" matches for align,
// but "top" given as align falls back to the position.
MergeAlign AlignOf(const std::u16string& word, std::u16string_view start,
                   std::u16string_view centre, std::u16string_view end) {
  if (platform::EqualsNoCaseAscii(word, start)) return MergeAlign::kStart;
  if (platform::EqualsNoCaseAscii(word, centre)) return MergeAlign::kCentre;
  if (platform::EqualsNoCaseAscii(word, end)) return MergeAlign::kEnd;
  return MergeAlign::kByPosition;
}

// The file name is passed on as given; ApplyMerge is what confines it to the Images folder.
ImageStatus RunMerge(CBaseImage& image, const CParamSet& p, const CRunContext& context) {
  MergePlacement m;
  m.file = p.GetString(u"file");
  m.alpha = std::clamp(p.GetIntAlias(u"alpha", u"a", 255), 0, 255);
  // Never negative after Bounded, so a picture can start left of or above the image only when an
  // alignment is given and the picture is larger than the image.
  m.x = Bounded(p.GetInt(u"x", 0), context.max_resize_width);
  m.y = Bounded(p.GetInt(u"y", 0), context.max_resize_height);
  m.align = AlignOf(p.GetString(u"align"), u"left", u"center", u"right");
  m.valign = AlignOf(p.GetString(u"valign"), u"top", u"middle", u"bottom");
  m.fit = p.GetBool(u"fit");
  // Read even without fit, but ApplyMerge uses it only when stretching.
  m.mode = std::clamp(p.GetInt(u"itpmode", 7), 0, 7);
  return ApplyMerge(image, context.images_folder, m);
}

using T = ParamType;

// RunText reads these parameters by name with its own defaults and limits, so a default or range
// changed here must be changed there too; "12" here, for example, pairs with 12.0f in the fontsize
// call.
constexpr CParamInfo kTextParams[] = {
    {"utf8", "", T::kFlag, "", "", "text and font are percent-encoded UTF-8 (else the code page)"},
    {"text", "", T::kDecodedText, "", "", "the string to draw (+ is a space)"},
    {"font", "", T::kDecodedText, "", "", "font family; empty or unknown gives Arial"},
    {"fontsize", "", T::kNumber, "12", "2..1000, 2 or less gives 2", "size in points"},
    {"fontstyle", "", T::kInteger, "0", "clamped to 0..15",
     "style bits: 1 bold, 2 italic, 4 underline, 8 strikeout"},
    {"align", "", T::kInteger, "0", "clamped to 0..2", "0 left, 1 centre, 2 right"},
    {"rightleft", "", T::kFlag, "", "", "right-to-left reading order"},
    {"vertical", "", T::kFlag, "", "", "vertical lines"},
    {"wrap", "", T::kFlag, "", "", "wrap lines at the rectangle's width"},
    {"x", "", T::kInteger, "0", "0..MaxResizeWidth, negative gives 0", "left of the rectangle"},
    {"y", "", T::kInteger, "0", "0..MaxResizeHeight, negative gives 0", "top of the rectangle"},
    {"width", "w", T::kInteger, "0", "0..MaxResizeWidth, negative gives 0",
     "rectangle width; 0 unbounded"},
    {"height", "h", T::kInteger, "0", "0..MaxResizeHeight, negative gives 0",
     "rectangle height; 0 unbounded"},
    {"color", "", T::kColour, "#FFFFFFFF", "", "text colour (alpha honoured)"},
    {"hint", "", T::kInteger, "5", "clamped to 0..5",
     "0 filled outline; 1..5 text rendering with that hint"},
};

constexpr CParamInfo kFrameParams[] = {
    {"name", "", T::kText, "", "must not be empty (status 210)",
     "frame definition: NAME.xml in the Frame folder"},
};

// The second column holds the short name, which must match the alias RunMerge passes to
// GetIntAlias, as "a" does for alpha.
constexpr CParamInfo kMergeParams[] = {
    {"file", "", T::kText, "", "inside the Images folder", "the picture laid over the image"},
    {"alpha", "a", T::kInteger, "255", "clamped to 0..255", "opacity of the picture"},
    {"x", "", T::kInteger, "0", "0..MaxResizeWidth, negative gives 0",
     "left position when align does not decide"},
    {"y", "", T::kInteger, "0", "0..MaxResizeHeight, negative gives 0",
     "top position when valign does not decide"},
    {"align", "", T::kText, "", "left, center, right (any case)", "horizontal placement"},
    {"valign", "", T::kText, "", "top, middle, bottom (any case)", "vertical placement"},
    {"fit", "", T::kFlag, "", "", "stretch the picture over the whole image"},
    {"itpmode", "", T::kInteger, "7", "clamped to 0..7", "interpolation with fit (as for thumb)"},
};

constexpr COperation kTextOperations[] = {
    {.name = u"text",
     .run = RunText,
     .help = "draw a string in a rectangle",
     .params = kTextParams,
     .list_position = 21},
};
// Frame and merge share this table, so FrameOperations returns both. list_position is not the
// array index: these two entries carry 3 and 4.
constexpr COperation kFrameOperations[] = {
    {.name = u"frame",
     .run = RunFrame,
     .help = "draw a frame from a definition in the Frame folder",
     .params = kFrameParams,
     .list_position = 3},
    {.name = u"merge",
     .run = RunMerge,
     .help = "lay a picture from the Images folder over the image",
     .params = kMergeParams,
     .list_position = 4},
};

}  // namespace

// The span refers to a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const COperation> TextOperations() { return kTextOperations; }
std::span<const COperation> FrameOperations() { return kFrameOperations; }

}  // namespace vt4::imaging
