// The command pipelines: one built-in command on an image, or the lines of a named command
// with layers. Results are pipeline codes: 0 success, 101 unknown command (or a named command
// without lines), 200 + ImageStatus when an operation fails.
#pragma once
#include <cstdint>
#include <functional>

#include "imaging/operation.h"

namespace Vt4Command {
class CParamSet;
struct CNamedCommand;
}  // namespace Vt4Command

namespace Vt4Image {

class CBaseImage;

inline constexpr int32_t kPipelineOk = 0;
inline constexpr int32_t kPipelineUnknownCommand = 101;
inline constexpr int32_t kPipelineImageStatusBase = 200;

// The operation named |name| (already lower-case) across all module tables, or null.
const COperation* FindOperation(std::u16string_view name);

// Runs the one command that |params| names by `cmd`. Layer commands are unknown here.
int32_t RunCommand(CBaseImage& image, const Vt4Command::CParamSet& params,
                   const CRunContext& context);

// Runs every line of |named| (expanded from |request|) in order, with layers; thumb/thumbnail
// lines go through context.thumb_rule first when it is set.
int32_t RunNamedCommand(CBaseImage& image, const Vt4Command::CNamedCommand& named,
                        const Vt4Command::CParamSet& request, const CRunContext& context);

// The same run over any source of lines: |next_line|(i, out) fills the empty |out| with line i
// and answers false when there is no such line.
using LineSource = std::function<bool(int index, Vt4Command::CParamSet& out)>;
int32_t RunLines(CBaseImage& image, const LineSource& next_line, const CRunContext& context);

}  // namespace Vt4Image
