// The EXIF orientation of a source, and turning a bitmap upright by it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// The orientation tag (0x0112) of IFD 0 in an EXIF block ("Exif\0\0" + TIFF data): 1..8, or 0
// when the block has none or holds any other value (0, 9, 65535 ... are left alone).
int ExifOrientation(const std::vector<uint8_t>& exif);
// Sets that tag to 1 (upright) in place; false when the block has no valid one.
bool ResetExifOrientation(std::vector<uint8_t>* exif);
// True when the upright picture of |orientation| is the stored one turned a quarter (5..8):
// its width and height trade places.
inline bool OrientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }
// The upright picture of a bitmap stored with |orientation| (2..8); null when out of memory.
std::unique_ptr<imaging::CBitmap> Upright(const imaging::CBitmap& stored, int orientation);

// The eight ways to turn a picture by quarter turns and mirror it, in the order of TurboJPEG's
// transforms (the values are its TJXOP codes); rotations are clockwise.
enum class Turn : int {
  kNone,
  kMirror,      // left-right
  kFlip,        // top-bottom
  kTranspose,   // across the main diagonal
  kTransverse,  // across the other diagonal
  kRotate90,
  kRotate180,
  kRotate270,
};
// |first|, then |second|.
Turn Then(Turn first, Turn second);
// The turn that stands a picture stored with |orientation| upright (kNone for 1 and invalid).
Turn UprightTurn(int orientation);
inline bool TurnSwapsSides(Turn t) { return t >= Turn::kTranspose && t != Turn::kRotate180; }
// |src| turned by |turn|; null when out of memory.
std::unique_ptr<imaging::CBitmap> TurnBitmap(const imaging::CBitmap& src, Turn turn);

}  // namespace vt4::imaging
