// The command pipelines: one built-in command on an image, or the lines of a named command
// with layers. Results are pipeline codes: 0 success, 101 unknown command (or a named command
// without lines), WireCode(ImageStatus) when an operation fails.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "imaging/command_registry.h"  // FindOperation
#include "imaging/image.h"             // DecodeHint, HintPlanner
#include "imaging/operation.h"

namespace vt4::language {
class CParamSet;
struct CNamedCommand;
}  // namespace vt4::language

namespace vt4::imaging {

class CBaseImage;

inline constexpr int32_t kPipelineOk = 0;
inline constexpr int32_t kPipelineUnknownCommand = 101;

// Runs the one command that |params| names by `cmd`. Layer commands are unknown here.
int32_t RunCommand(CBaseImage& image, const language::CParamSet& params,
                   const CRunContext& context);

// Runs every line of |named| (expanded from |request|) in order, with layers; thumb/thumbnail
// lines go through context.thumb_rule first when it is set.
int32_t RunNamedCommand(CBaseImage& image, const language::CNamedCommand& named,
                        const language::CParamSet& request, const CRunContext& context);

// The same run over any source of lines: |next_line|(i, out) fills the empty |out| with line i
// and answers false when there is no such line.
using LineSource = std::function<bool(int index, language::CParamSet& out)>;
int32_t RunLines(CBaseImage& image, const LineSource& next_line, const CRunContext& context);

// Shrink-on-load. When the first line of a chain that touches the pixels is thumb, thumbnail
// or resize to a size, a JPEG or WebP source may be decoded reduced (DCT scaling, libwebp's
// scaler) as long as it stays at least twice the size that line draws in both directions.
// The line then resamples from
// there with its own mode, to the size it would have made from the full source (the pipelines
// pin that size while Reduced() holds), so only the resampling's input differs.

// One run of a chain, in the order the handler runs them: a named command expanded from the
// request's parameters, or one built-in line (|named| null).
struct CChainStep {
  const language::CNamedCommand* named = nullptr;
  const language::CParamSet* params = nullptr;
};

// The first line of |steps| that touches the pixels, as the pipeline will run it (named lines
// expanded, thumb lines through context.thumb_rule). A run whose first line is missing or
// unknown ends without touching the pixels, so the search goes on with the next run. False
// when no line is left.
bool FirstPixelLine(std::span<const CChainStep> steps, const CRunContext& context,
                    language::CParamSet* line);

// The hint |line| allows on a source of |source_width| x |source_height|: twice the size it
// draws, or none (full size) when it is no thumbnail or resize to a size, or when the size it
// makes could not be pinned (scale in percent of the current width, a side past the limits).
DecodeHint ShrinkHint(const language::CParamSet& line, const CRunContext& context, int source_width,
                      int source_height);

// A planner for CBaseImage::SetHintPlanner from the chain's first pixel line; empty when the
// chain has none.
HintPlanner ShrinkPlanner(std::span<const CChainStep> steps, const CRunContext& context);

}  // namespace vt4::imaging
