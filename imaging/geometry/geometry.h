// Size, extent and orientation of an image: the geometry commands and the image-level
// operations they share.
#pragma once
#include <cstdint>

#include "imaging/image_status.h"
#include "imaging/operation.h"

namespace vt4::imaging {

class CBaseImage;

// Stretches to w x h; a 0 side follows the aspect ratio. With |no_enlarge| a one-side request
// never grows the image. Neither side positive: InvalidParameter.
ImageStatus ResizeTo(CBaseImage& image, int w, int h, int mode, bool no_enlarge);
// Exactly w x h (both positive), the picture scaled to fit and centred on one axis, the rest
// filled with |colour|.
ImageStatus FitInBox(CBaseImage& image, int w, int h, int mode, uint32_t colour);
// Counter-clockwise by |angle| degrees: quarter turns are lossless, any other angle draws the
// picture onto the rotated parallelogram over a |colour| background.
ImageStatus RotateBy(CBaseImage& image, int angle, uint32_t colour);
// The counter-clockwise angle a rotate line turns by, 0..359.
int RotateAngle(const language::CParamSet& params);

// The commands, as the pipeline calls them.
ImageStatus Thumbnail(CBaseImage& image, const language::CParamSet& params,
                      const CRunContext& context);
ImageStatus Resize(CBaseImage& image, const language::CParamSet& params,
                   const CRunContext& context);
ImageStatus Crop(CBaseImage& image, const language::CParamSet& params, const CRunContext& context);
ImageStatus Autocrop(CBaseImage& image, const language::CParamSet& params,
                     const CRunContext& context);
ImageStatus Rotate(CBaseImage& image, const language::CParamSet& params,
                   const CRunContext& context);
ImageStatus Flip(CBaseImage& image, const language::CParamSet& params, const CRunContext& context);

}  // namespace vt4::imaging
