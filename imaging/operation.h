// How image commands plug into the pipeline: every module exports a table of named
// operations; the pipeline looks names up across the tables. Adding a command is one entry.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/image_status.h"

namespace Vt4Command {
class CParamSet;
}

namespace Vt4Image {

class CBaseImage;

// What operations may need beyond the image and their parameters.
struct CRunContext {
  int32_t max_resize_width = 2048;
  int32_t max_resize_height = 2048;
  std::string images_folder;              // pictures for merge and layers
  std::string frame_folder;               // frame definitions
  int64_t max_source_pixels = 100000000;  // pictures that operations load are refused above this
  // A thumbnail rule applied to each thumb/thumbnail line of a named command; it may overwrite
  // the line's width/w and height/h. GET binds it to the device it detected; empty: no rule.
  std::function<bool(Vt4Command::CParamSet& line)> thumb_rule;
};

using OperationFn = ImageStatus (*)(CBaseImage& image, const Vt4Command::CParamSet& params,
                                    const CRunContext& context);

struct COperation {
  std::u16string_view name;
  OperationFn run;
};

// One table per module; a module whose work has not landed answers an empty table.
std::span<const COperation>
GeometryOperations();  // thumb, thumbnail, resize, crop, autocrop, rotate, flip
std::span<const COperation>
ColourOperations();  // adjust, adjustrgb, autolevel, negative, sepia, gray
std::span<const COperation> FilterOperations();  // blur, smooth, sharpen, jitter, noise, oilpaint
std::span<const COperation> TextOperations();    // text
std::span<const COperation> FrameOperations();   // frame, merge

}  // namespace Vt4Image
