// Pango, Cairo, fontconfig and GObject, opened on the first text command instead of at start-up:
// linked directly, they and the libraries they bring (HarfBuzz, FreeType, GLib, pixman, the X
// client libraries ... three dozen files) are mapped and relocated at every start of every
// process built on the engine, more than half of the start-up of a vtimg thumbnail that draws
// no text.
#pragma once
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

namespace vt4::imaging {

// The entry points the text code calls, one list per library file; each is a member of
// TextLibrary under its own name (lib.cairo_create(...)).
// clang-format off
#define VT4_FONTCONFIG_ENTRY_POINTS(X) \
  X(FcInit) X(FcPatternCreate) X(FcPatternDestroy) X(FcPatternAddString) X(FcPatternGetString) \
  X(FcConfigSubstitute) X(FcDefaultSubstitute) X(FcFontMatch) X(FcObjectSetBuild) \
  X(FcObjectSetDestroy) X(FcFontList) X(FcFontSetDestroy)
#define VT4_GOBJECT_ENTRY_POINTS(X) \
  X(g_object_unref)
#define VT4_CAIRO_ENTRY_POINTS(X) \
  X(cairo_font_options_create) X(cairo_font_options_destroy) X(cairo_font_options_set_antialias) \
  X(cairo_font_options_set_hint_style) X(cairo_font_options_set_hint_metrics) \
  X(cairo_font_options_set_subpixel_order) X(cairo_image_surface_create) \
  X(cairo_image_surface_get_data) X(cairo_image_surface_get_stride) X(cairo_surface_status) \
  X(cairo_surface_flush) X(cairo_surface_destroy) X(cairo_create) X(cairo_destroy) \
  X(cairo_set_source_rgb) X(cairo_paint) X(cairo_translate) X(cairo_rotate) \
  X(cairo_set_antialias) X(cairo_set_fill_rule) X(cairo_set_tolerance) X(cairo_fill)
#define VT4_PANGO_ENTRY_POINTS(X) \
  X(pango_font_description_new) X(pango_font_description_free) \
  X(pango_font_description_set_family) X(pango_font_description_set_absolute_size) \
  X(pango_font_description_set_weight) X(pango_font_description_set_style) \
  X(pango_font_map_create_context) X(pango_font_map_load_font) \
  X(pango_context_set_round_glyph_positions) X(pango_context_set_base_dir) \
  X(pango_context_set_matrix) X(pango_matrix_rotate) X(pango_layout_new) \
  X(pango_layout_set_text) X(pango_layout_set_font_description) X(pango_layout_set_auto_dir) \
  X(pango_layout_set_attributes) X(pango_layout_set_alignment) X(pango_layout_set_width) \
  X(pango_layout_set_wrap) X(pango_layout_get_extents) X(pango_attr_list_new) \
  X(pango_attr_list_unref) X(pango_attr_list_insert) X(pango_attr_underline_new) \
  X(pango_attr_strikethrough_new)
#define VT4_PANGOCAIRO_ENTRY_POINTS(X) \
  X(pango_cairo_font_map_new) X(pango_cairo_context_set_font_options) \
  X(pango_cairo_context_set_resolution) X(pango_cairo_layout_path) X(pango_cairo_show_layout)
// clang-format on

struct TextLibrary {
#define VT4_TEXT_SLOT(name) decltype(&::name) name;
  VT4_FONTCONFIG_ENTRY_POINTS(VT4_TEXT_SLOT)
  VT4_GOBJECT_ENTRY_POINTS(VT4_TEXT_SLOT)
  VT4_CAIRO_ENTRY_POINTS(VT4_TEXT_SLOT)
  VT4_PANGO_ENTRY_POINTS(VT4_TEXT_SLOT)
  VT4_PANGOCAIRO_ENTRY_POINTS(VT4_TEXT_SLOT)
#undef VT4_TEXT_SLOT
};

// Loaded once per process, on the first call (thread-safe); null when a library is missing or
// lacks an entry point (TextUnavailableReason in text_draw.h says which).
const TextLibrary* TextStack();

}  // namespace vt4::imaging
