// Drawing a string onto an image: Pango lays it out (fontconfig finds the faces, HarfBuzz
// shapes), Cairo rasterises a coverage mask, and the mask is composited source-over onto the
// non-premultiplied working bitmap. The libraries are opened on the first text drawn
// (text_library.h), not at start-up.
//
// Threads: the font catalogue (installed families, the generic sans-serif face) is built once
// per process and shared read-only; Pango font maps are not safe across threads, so every
// thread that draws leases a font map and context of its own on its first draw and hands it
// back to a process-wide pool when it ends (a long-lived worker makes one map, once; later
// threads reuse maps that were handed back). Maps are never freed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef struct _PangoFontDescription PangoFontDescription;

namespace vt4::imaging {

class CBaseImage;

enum FontStyleBits : int32_t {
  kStyleBold = 1,
  kStyleItalic = 2,
  kStyleUnderline = 4,
  kStyleStrikeout = 8,
};

struct TextDescription {
  std::u16string font_name;
  float font_size = 12.0f;  // points, 2..1000
  int32_t font_style = 0;   // FontStyleBits
  int32_t align = 0;        // 0 near, 1 centre, 2 far
  bool wrap = false;
  bool vertical = false;
  bool right_to_left = false;
};

// A width or height of 0 means no limit in that direction.
struct LayoutRect {
  float x = 0, y = 0, width = 0, height = 0;
};

// Points to pixels at 96 dpi: 12 points are 16 pixels.
inline float PointsToPixels(float points) { return points * 1.3333334f; }

// A font: the Pango description (family, pixel size, weight, slant) plus the style bits that
// Pango carries as layout attributes.
struct FontFree {
  void operator()(PangoFontDescription* d) const;
};
struct CFont {
  std::unique_ptr<PangoFontDescription, FontFree> description;
  std::string family;  // UTF-8, as handed to Pango
  int32_t style = 0;
  explicit operator bool() const { return description != nullptr; }
};

// The font of |family| (UTF-8) at |em_pixels| with |style|, or an empty CFont when the face
// cannot be loaded.
CFont CreateFont(const std::string& family, float em_pixels, int32_t style);
// "Arial" when it resolves, else the generic sans-serif family; empty when neither loads.
CFont CreateFallbackFont(float em_pixels, int32_t style);

// Hint 0: anti-aliased fill of the glyph outlines; 1..5: the text renderer with 1 monochrome
// grid-fitted, 2 monochrome, 3 grey grid-fitted, 4 grey, 5 sub-pixel grid-fitted. Values
// outside 0..5 are clamped. Draws nothing for an empty text or an image without a bitmap.
void DrawText(CBaseImage& image, const TextDescription& description, std::u16string_view text,
              const LayoutRect& rect, uint32_t argb, int hint);

// Empty when this process can draw text; else why not: the text libraries, opened on the first
// text command, are missing or incomplete ("libpango-1.0.so.0: cannot open ..."), and the text
// command answers FontFamilyNotFound.
const std::string& TextUnavailableReason();

}  // namespace vt4::imaging
