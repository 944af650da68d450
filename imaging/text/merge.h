// Laying a picture from the Images folder over an image: a watermark or a logo.
#pragma once
#include <cstdint>
#include <string>

#include "imaging/image_status.h"

namespace vt4::imaging {

class CBaseImage;

enum class MergeAlign { kByPosition, kStart, kCentre, kEnd };

struct MergePlacement {
  std::u16string file;                          // name inside the Images folder
  int32_t alpha = 255;                          // 0..255
  int32_t x = 0, y = 0;                         // used when the alignment does not decide
  MergeAlign align = MergeAlign::kByPosition;   // left / center / right
  MergeAlign valign = MergeAlign::kByPosition;  // top / middle / bottom
  bool fit = false;                             // stretch over the whole image
  int32_t mode = 7;                             // interpolation for fit
};

// The picture's load status (10 for a name that leaves the folder), else 0.
ImageStatus ApplyMerge(CBaseImage& image, const std::string& images_folder,
                       const MergePlacement& placement);

}  // namespace vt4::imaging
