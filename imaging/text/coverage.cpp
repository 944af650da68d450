/*
 * Blends one colour into a bitmap through a coverage mask, pixel by pixel, in integer arithmetic.
 * The mask is first clipped to the bitmap; each covered pixel then takes either the per-channel
 * path or the single-alpha path.
 */
#include "imaging/text/coverage.h"

#include <algorithm>

#include "imaging/raster/raster.h"

namespace vt4::imaging {
namespace {

// Divides by 255 to the nearest integer without a division, for products up to 255 * 255: 25500
// gives 100, 65025 gives 255.
inline uint32_t Div255Round(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

inline uint32_t MixChannel(uint32_t s, uint32_t d, uint32_t a) {
  // The weights sum to 255, so the sum stays within Div255Round's range.
  return Div255Round(s * a + d * (255 - a));
}

}  // namespace

void CompositeCoverage(imaging::CBitmap& dst, const CoverageMask& mask, uint32_t argb,
                       bool per_channel) {
  using namespace imaging;
  const uint32_t ca = A(argb);
  if (ca == 0 || !mask.words) return;
  // A mask wholly outside leaves an empty range, and the loops do nothing.
  const int x0 = std::max(0, mask.left), y0 = std::max(0, mask.top);
  const int x1 = std::min(dst.Width(), mask.left + mask.width);
  const int y1 = std::min(dst.Height(), mask.top + mask.height);
  const uint32_t sr = R(argb), sg = G(argb), sb = B(argb);
  const Pixel opaque_colour = argb | 0xFF000000u;
  for (int y = y0; y < y1; ++y) {
    const uint32_t* m = mask.words + static_cast<size_t>(y - mask.top) * mask.stride_words;
    Pixel* row = dst.Row(y);
    for (int x = x0; x < x1; ++x) {
      const uint32_t w = m[x - mask.left] & 0x00FFFFFFu;
      if (w == 0) continue;
      const uint32_t mr = (w >> 16) & 0xFF, mg = (w >> 8) & 0xFF, mb = w & 0xFF;
      Pixel& d = row[x];
      if (per_channel && A(d) == 255 && !(mr == mg && mg == mb)) {
        d = 0xFF000000u | (MixChannel(sr, R(d), Div255Round(ca * mr)) << 16) |
            (MixChannel(sg, G(d), Div255Round(ca * mg)) << 8) |
            MixChannel(sb, B(d), Div255Round(ca * mb));
        continue;
      }
      // Adding 1 rounds the mean to nearest: a sum of 2 gives 1, a sum of 1 gives 0.
      const uint32_t cover = (mr == mg && mg == mb) ? mr : (mr + mg + mb + 1) / 3;
      const uint32_t sa = Div255Round(ca * cover);
      if (sa == 255) {
        d = opaque_colour;
      } else if (sa != 0) {
        d = BlendOver(d, (argb & 0x00FFFFFFu) | (sa << 24));
      }
    }
  }
}

}  // namespace vt4::imaging
