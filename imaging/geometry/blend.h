// Blending one layer into another of the same size with a named mode and an opacity.
#pragma once
#include <cstdint>
#include <string_view>

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

class CBaseImage;

enum class BlendMode {
  Normal,  // plain source-over with the opacity scaling the upper alpha
  Darken,
  Multiply,
  Burn,
  Lighten,
  Screen,
  Dodge,
  Overlay,
  SoftLight,
  HardLight,
  VividLight,
  LinearLight,
  PinLight,
  Difference,
  Exclusion,
  Hue,
  Saturation,
  Color,
  Value,
};

// Lower-case mode name to mode; any other name (empty, "normal", a typing error) is Normal.
BlendMode ParseBlendMode(std::u16string_view name);

// The per-channel formula of a separable mode, unclamped (D lower, S upper, both 0..255).
int BlendChannel(BlendMode mode, int d, int s);

// Blends |upper| into |lower| pixel by pixel; both bitmaps have the same size. Normal mode is
// not handled here (it is the image object's source-over drawing) and leaves |lower| as it is.
void BlendBitmaps(imaging::CBitmap& lower, const imaging::CBitmap& upper, BlendMode mode,
                  int opacity);

// The layer blend: |upper| into |lower| (same size), |mode| already lower-cased, opacity
// clamped to 0..255. Either image without a bitmap leaves |lower| unchanged.
void BlendLayers(CBaseImage& lower, const CBaseImage& upper, std::u16string_view mode, int opacity);

// HSV in single precision as the colour modes use it: h 0..360, s 0..1, v 0..255.
struct Hsv {
  float h, s, v;
};
Hsv ToHsv(int r, int g, int b);
void FromHsv(const Hsv& hsv, int* r, int* g, int* b);

}  // namespace vt4::imaging
