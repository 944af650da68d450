// The line loop of EXEC, shared with vtimg so that a command text does the same in both. Each
// line of the text is a built-in command, a named command, or the "encode" line that ends the
// run; the source is planned for the first line before it loads.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "imaging/image.h"
#include "imaging/operation.h"
#include "language/param_set.h"

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::imaging {
class CWorkBound;
}  // namespace vt4::imaging
namespace vt4::language {
class CNamedCommandStore;
}  // namespace vt4::language
namespace vt4::metrics {
class CServiceStats;
}  // namespace vt4::metrics

namespace vt4::handlers {

// The engine's view of the configuration; |bound| is the request's working bound (null: none).
imaging::CRunContext RunContextOf(const config::CServiceConfig& config, imaging::CWorkBound* bound);

// The service's encoder settings for one save; |lossless| comes from an encode line.
imaging::EncodeOptions EncodeOptionsOf(const config::CServiceConfig& config, bool lossless);

// The quality an "encode" line saves with: its own, else the default of the format it writes
// (the path's extension, or the format name when there is no path).
int32_t EncodeQualityOf(const config::CServiceConfig& config,
                        const language::CParamSet& encode_line);

// Before the load: shrink-on-load for the first line of |commands| (unless it is an encode
// line or a named command without a file) and the source turned upright when the settings or
// that line's autorotate=true ask for it.
void PrepareLoad(std::u16string_view commands, language::CNamedCommandStore* named,
                 const config::CServiceConfig& config, imaging::CBaseImage& image);

struct CLinesOutcome {
  int32_t code = 0;      // 0, or the first failing line's code
  bool encoded = false;  // an encode line ran; |code| is its result
  int line = 0;          // the number (from 1) of the last line that ran
};

// Called for the "encode" line; answers its code.
using EncodeLineFn = std::function<int32_t(const language::CParamSet& line)>;

// Runs the lines of |commands| in order until one fails or the encode line has run (lines
// after it are ignored). A name that is no built-in command is a named command from |named|
// (103 when it has no file); with |named| null it is run as a built-in and answers 101.
// |stats| (may be null) times the processing and the encode.
CLinesOutcome RunCommandLines(std::u16string_view commands, imaging::CBaseImage& image,
                              language::CNamedCommandStore* named,
                              const imaging::CRunContext& context, metrics::CServiceStats* stats,
                              const EncodeLineFn& encode);

}  // namespace vt4::handlers
