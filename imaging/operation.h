// How image commands plug into the pipeline: every module exports a table of named
// operations; the pipeline looks names up across the tables. Adding a command is one entry.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "language/engine_limits.h"
#include "imaging/command_info.h"
#include "imaging/image_status.h"

namespace vt4::imaging {
class CWorkBound;
}  // namespace vt4::imaging
namespace vt4::language {
class CParamSet;
}  // namespace vt4::language

namespace vt4::imaging {

class CBaseImage;

// What operations may need beyond the image and their parameters.
struct CRunContext {
  int32_t max_resize_width = language::kDefaultMaxResizeWidth;
  int32_t max_resize_height = language::kDefaultMaxResizeHeight;
  std::string images_folder;  // pictures for merge and layers
  std::string frame_folder;   // frame definitions
  // Pictures that operations load are refused above this.
  int64_t max_source_pixels = language::kDefaultMaxSourcePixels;
  // A thumbnail rule applied to each thumb/thumbnail line of a named command; it may overwrite
  // the line's width/w and height/h. GET binds it to the device it detected; empty: no rule.
  std::function<bool(language::CParamSet& line)> thumb_rule;
  // The request's pixel budget and time limit (owned by the request); null: unbounded. The
  // pipeline charges every bitmap an operation or a layer makes to it and stops at its limits.
  imaging::CWorkBound* bound = nullptr;
};

using OperationFn = ImageStatus (*)(CBaseImage& image, const language::CParamSet& params,
                                    const CRunContext& context);

// Where a command stands in the built-in command list when its table does not say.
inline constexpr int kListAtEnd = 1000;

struct COperation {
  std::u16string_view name;
  OperationFn run;
  // The command reference (vtimg --list, the README): one line of help and the parameters read.
  std::string_view help = {};
  std::span<const CParamInfo> params = {};
  // Place in the built-in command list. Names are matched against that list by substring, so
  // its order shows on the wire (a name such as "e,f" spans two entries): keep the old places.
  int list_position = kListAtEnd;
};

// One table per module; a module whose work has not landed answers an empty table.
std::span<const COperation>
GeometryOperations();  // thumb, thumbnail, resize, crop, autocrop, rotate, flip
std::span<const COperation>
ColourOperations();  // adjust, adjustrgb, autolevel, negative, sepia, gray
std::span<const COperation> FilterOperations();  // blur, smooth, sharpen, jitter, noise, oilpaint
std::span<const COperation> TextOperations();    // text
std::span<const COperation> FrameOperations();   // frame, merge

}  // namespace vt4::imaging
