#include "imaging/text/text_draw.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "imaging/image.h"
#include "imaging/text/coverage.h"
#include "imaging/text/font_catalog.h"
#include "imaging/text/text_library.h"
#include "platform/text.h"

namespace vt4::imaging {

// A font description exists only once the text libraries are loaded.
void FontFree::operator()(PangoFontDescription* d) const {
  TextStack()->pango_font_description_free(d);
}

namespace {

// Frees through the text library's entry point |Free|; objects exist only once it is loaded.
template <auto Free>
struct Releaser {
  template <typename T>
  void operator()(T* p) const {
    if (p) (TextStack()->*Free)(p);
  }
};
using Unref = Releaser<&TextLibrary::g_object_unref>;
using LayoutPtr = std::unique_ptr<PangoLayout, Unref>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Releaser<&TextLibrary::cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Releaser<&TextLibrary::cairo_destroy>>;
using OptionsPtr =
    std::unique_ptr<cairo_font_options_t, Releaser<&TextLibrary::cairo_font_options_destroy>>;
using AttrsPtr = std::unique_ptr<PangoAttrList, Releaser<&TextLibrary::pango_attr_list_unref>>;
using LoadedFontPtr = std::unique_ptr<PangoFont, Unref>;

// A Pango font map with its context. Maps are made once and never freed: a thread leases one
// for as long as it lives and hands it back when it ends, so a pool of long-lived workers
// makes one map each, and short-lived threads reuse the maps of those that have gone.
struct CFontSet {
  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;
};

class CFontSetPool {
 public:
  static CFontSetPool& Get() {
    static CFontSetPool* pool = new CFontSetPool();  // lives until exit, used by all threads
    return *pool;
  }
  CFontSet* Take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        CFontSet* set = idle_.back();
        idle_.pop_back();
        return set;
      }
    }
    CFontCatalog::Get();  // fontconfig initialised once, before any map
    const TextLibrary& lib = *TextStack();
    auto set = std::make_unique<CFontSet>();
    set->map = lib.pango_cairo_font_map_new();
    if (set->map) set->context = lib.pango_font_map_create_context(set->map);
    std::lock_guard<std::mutex> hold(lock_);
    made_.push_back(std::move(set));
    return made_.back().get();
  }
  void Give(CFontSet* set) {
    std::lock_guard<std::mutex> hold(lock_);
    idle_.push_back(set);
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<CFontSet>> made_;
  std::vector<CFontSet*> idle_;
};

// This thread's font map and context (see the header on threads).
class CThreadFonts {
 public:
  static CThreadFonts& Get() {
    thread_local CThreadFonts fonts;
    return fonts;
  }
  PangoFontMap* Map() const { return set_->map; }
  PangoContext* Context() const { return set_->context; }

 private:
  CThreadFonts() : set_(CFontSetPool::Get().Take()) {}
  ~CThreadFonts() { CFontSetPool::Get().Give(set_); }
  CFontSet* set_;
};

// Anti-aliasing and grid fitting of each hint.
struct HintStyle {
  cairo_antialias_t antialias;
  cairo_hint_style_t hinting;
  bool grid_fitted;
};
HintStyle StyleOfHint(int hint) {
  switch (hint) {
    case 1:
      return {CAIRO_ANTIALIAS_NONE, CAIRO_HINT_STYLE_FULL, true};
    case 2:
      return {CAIRO_ANTIALIAS_NONE, CAIRO_HINT_STYLE_NONE, false};
    case 3:
      return {CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_FULL, true};
    case 4:
      return {CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_NONE, false};
    case 5:
      return {CAIRO_ANTIALIAS_SUBPIXEL, CAIRO_HINT_STYLE_FULL, true};
    default:
      return {CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_NONE, false};  // outline fill
  }
}

void ConfigureContext(const TextLibrary& lib, PangoContext* context, int hint, bool vertical,
                      bool right_to_left) {
  const HintStyle style = StyleOfHint(hint);
  OptionsPtr options(lib.cairo_font_options_create());
  lib.cairo_font_options_set_antialias(options.get(), style.antialias);
  lib.cairo_font_options_set_hint_style(options.get(), style.hinting);
  lib.cairo_font_options_set_hint_metrics(
      options.get(), style.grid_fitted ? CAIRO_HINT_METRICS_ON : CAIRO_HINT_METRICS_OFF);
  lib.cairo_font_options_set_subpixel_order(options.get(), CAIRO_SUBPIXEL_ORDER_RGB);
  lib.pango_cairo_context_set_font_options(context, options.get());
  lib.pango_cairo_context_set_resolution(context, 96.0);
  lib.pango_context_set_round_glyph_positions(context, style.grid_fitted);
  lib.pango_context_set_base_dir(context,
                                 right_to_left ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  if (vertical) {
    PangoMatrix turn = PANGO_MATRIX_INIT;
    // Pango turns counter-clockwise: this is a clockwise turn.
    lib.pango_matrix_rotate(&turn, -90.0);
    lib.pango_context_set_matrix(context, &turn);
  } else {
    lib.pango_context_set_matrix(context, nullptr);
  }
}

std::string ToPangoText(std::u16string_view text) {
  std::string utf8 = platform::ToUtf8(text);
  utf8.erase(std::remove(utf8.begin(), utf8.end(), '\0'), utf8.end());
  return utf8;
}

struct Box {
  double x0, y0, x1, y1;
};

}  // namespace

CFont CreateFont(const std::string& family, float em_pixels, int32_t style) {
  CFont font;
  if (!(em_pixels > 0) || !std::isfinite(em_pixels) || !TextStack()) return font;
  const TextLibrary& lib = *TextStack();
  CThreadFonts& fonts = CThreadFonts::Get();
  if (!fonts.Context()) return font;
  std::unique_ptr<PangoFontDescription, FontFree> d(lib.pango_font_description_new());
  lib.pango_font_description_set_family(d.get(), family.c_str());
  lib.pango_font_description_set_absolute_size(d.get(),
                                               static_cast<double>(em_pixels) * PANGO_SCALE);
  lib.pango_font_description_set_weight(
      d.get(), (style & kStyleBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  lib.pango_font_description_set_style(
      d.get(), (style & kStyleItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  LoadedFontPtr loaded(lib.pango_font_map_load_font(fonts.Map(), fonts.Context(), d.get()));
  if (!loaded) return font;
  font.description = std::move(d);
  font.family = family;
  font.style = style;
  return font;
}

CFont CreateFallbackFont(float em_pixels, int32_t style) {
  const CFontCatalog& catalog = CFontCatalog::Get();
  const bool arial = catalog.HasFamily("Arial");
  CFont font = CreateFont(arial ? "Arial" : catalog.SansSerifFamily(), em_pixels, style);
  if (!font && arial) font = CreateFont(catalog.SansSerifFamily(), em_pixels, style);
  return font;
}

void DrawText(CBaseImage& image, const TextDescription& description, std::u16string_view text,
              const LayoutRect& rect, uint32_t argb, int hint) {
  imaging::CBitmap* bitmap = image.Bitmap();
  if (!bitmap || text.empty() || (argb >> 24) == 0) return;
  if (!TextStack()) return;
  const TextLibrary& lib = *TextStack();
  hint = std::clamp(hint, 0, 5);
  CThreadFonts& fonts = CThreadFonts::Get();
  PangoContext* context = fonts.Context();
  if (!context) return;

  // Family, size, font; an unknown family or a face that will not load falls back.
  std::string family = platform::ToUtf8(description.font_name);
  const CFontCatalog& catalog = CFontCatalog::Get();
  if (!catalog.HasFamily(family)) family = "Arial";
  const float em = PointsToPixels(description.font_size);
  const int32_t style = std::clamp(description.font_style, 0, 15);
  CFont font = CreateFont(family, em, style);
  if (!font) font = CreateFallbackFont(em, style);
  if (!font) return;

  ConfigureContext(lib, context, hint, description.vertical, description.right_to_left);
  LayoutPtr layout(lib.pango_layout_new(context));
  if (!layout) return;
  PangoLayout* lay = layout.get();
  const std::string utf8 = ToPangoText(text);
  if (utf8.empty()) return;
  lib.pango_layout_set_text(lay, utf8.data(), static_cast<int>(utf8.size()));
  lib.pango_layout_set_font_description(lay, font.description.get());
  lib.pango_layout_set_auto_dir(lay, FALSE);
  AttrsPtr attrs(lib.pango_attr_list_new());
  if (style & kStyleUnderline)
    lib.pango_attr_list_insert(attrs.get(), lib.pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (style & kStyleStrikeout)
    lib.pango_attr_list_insert(attrs.get(), lib.pango_attr_strikethrough_new(TRUE));
  lib.pango_layout_set_attributes(lay, attrs.get());

  // Lines run along the rectangle's width, or along its height when vertical.
  const double line_limit = description.vertical ? rect.height : rect.width;
  const bool wrapped = description.wrap && line_limit > 0;
  int align = std::clamp(description.align, 0, 2);
  if (description.right_to_left && align != 1) align = 2 - align;  // near is the right side
  const PangoAlignment pango_align =
      align == 0 ? PANGO_ALIGN_LEFT : (align == 1 ? PANGO_ALIGN_CENTER : PANGO_ALIGN_RIGHT);
  lib.pango_layout_set_alignment(lay, pango_align);
  if (wrapped) {
    lib.pango_layout_set_width(lay, static_cast<int>(std::min(line_limit, 1e6) * PANGO_SCALE));
    lib.pango_layout_set_wrap(lay, PANGO_WRAP_WORD_CHAR);
  }
  PangoRectangle ink, logical;
  lib.pango_layout_get_extents(lay, &ink, &logical);
  auto px = [](int units) { return static_cast<double>(units) / PANGO_SCALE; };

  // Offset of the block along the line direction: unwrapped text is aligned in the rectangle
  // (or about its start when the rectangle is unbounded that way); Pango aligns wrapped text.
  double along = -px(logical.x);
  if (!wrapped) {
    const double block = px(logical.width);
    const double room = line_limit > 0 ? line_limit : 0;
    if (align == 1)
      along += (room - block) / 2;
    else if (align == 2)
      along += room - block;
  } else {
    along = 0;
  }

  // Layout (u, v) to image: horizontal (x + u, y + v); vertical turns clockwise, so the first
  // line stands at the right: (right - v, y + u).
  double origin_x, origin_y;
  Box ink_box;
  const double pad = 2.0;
  const double iu0 = px(ink.x) + along, iu1 = iu0 + px(ink.width);
  const double iv0 = px(ink.y) - px(logical.y), iv1 = iv0 + px(ink.height);
  if (!description.vertical) {
    origin_x = rect.x + along;
    origin_y = rect.y - px(logical.y);
    ink_box = {rect.x + iu0, rect.y + iv0, rect.x + iu1, rect.y + iv1};
  } else {
    const double thickness = px(logical.height);
    const double right = rect.width > 0 ? rect.x + rect.width : rect.x + thickness;
    origin_x = right + px(logical.y);
    origin_y = rect.y + along;
    ink_box = {right - iv1, rect.y + iu0, right - iv0, rect.y + iu1};
  }
  if (StyleOfHint(hint).grid_fitted) {
    // Grid-fitted text starts on whole pixels, as the hinting expects.
    const double dx = std::round(origin_x) - origin_x, dy = std::round(origin_y) - origin_y;
    origin_x += dx;
    origin_y += dy;
    ink_box = {ink_box.x0 + dx, ink_box.y0 + dy, ink_box.x1 + dx, ink_box.y1 + dy};
  }
  // Region to rasterise: the padded ink, inside the clip rectangle and the bitmap.
  // A side of 0 leaves that direction unclipped on both ends (centred text may reach left of x).
  const double cx0 = rect.width > 0 ? rect.x : 0.0;
  const double cy0 = rect.height > 0 ? rect.y : 0.0;
  const double cx1 = rect.width > 0 ? rect.x + rect.width : bitmap->Width();
  const double cy1 = rect.height > 0 ? rect.y + rect.height : bitmap->Height();
  const int rx0 = static_cast<int>(std::max({0.0, cx0, std::floor(ink_box.x0 - pad)}));
  const int ry0 = static_cast<int>(std::max({0.0, cy0, std::floor(ink_box.y0 - pad)}));
  const int rx1 = static_cast<int>(
      std::min({static_cast<double>(bitmap->Width()), cx1, std::ceil(ink_box.x1 + pad)}));
  const int ry1 = static_cast<int>(
      std::min({static_cast<double>(bitmap->Height()), cy1, std::ceil(ink_box.y1 + pad)}));
  if (rx1 <= rx0 || ry1 <= ry0) return;

  SurfacePtr surface(lib.cairo_image_surface_create(CAIRO_FORMAT_RGB24, rx1 - rx0, ry1 - ry0));
  if (lib.cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  CairoPtr cr(lib.cairo_create(surface.get()));
  lib.cairo_set_source_rgb(cr.get(), 0, 0, 0);
  lib.cairo_paint(cr.get());
  lib.cairo_translate(cr.get(), origin_x - rx0, origin_y - ry0);
  if (description.vertical) lib.cairo_rotate(cr.get(), M_PI / 2);
  lib.cairo_set_source_rgb(cr.get(), 1, 1, 1);
  if (hint == 0) {
    lib.cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_GRAY);
    lib.cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    lib.cairo_set_tolerance(cr.get(), 0.25);
    lib.pango_cairo_layout_path(cr.get(), lay);
    lib.cairo_fill(cr.get());
  } else {
    // Underline and strikeout bars follow the glyphs' anti-aliasing.
    lib.cairo_set_antialias(cr.get(), hint <= 2 ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    lib.pango_cairo_show_layout(cr.get(), lay);
  }
  lib.cairo_surface_flush(surface.get());

  CoverageMask mask;
  mask.words = reinterpret_cast<const uint32_t*>(lib.cairo_image_surface_get_data(surface.get()));
  mask.width = rx1 - rx0;
  mask.height = ry1 - ry0;
  mask.stride_words = static_cast<size_t>(lib.cairo_image_surface_get_stride(surface.get())) / 4;
  mask.left = rx0;
  mask.top = ry0;
  CompositeCoverage(*bitmap, mask, argb, hint == 5);
}

}  // namespace vt4::imaging

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig links its patterns and character sets by offsets, not pointers, so the leak
// checker cannot see that their element arrays are still referenced and reports every live
// pattern as lost at exit. Only allocations made inside fontconfig are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
