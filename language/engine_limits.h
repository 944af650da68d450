// Defaults of the engine's bounds, shared by the settings that override them and by the engine
// that runs without settings (tools, tests).
#pragma once
#include <cstdint>

namespace vt4::language {

inline constexpr int32_t kDefaultMaxResizeWidth = 2048;
inline constexpr int32_t kDefaultMaxResizeHeight = 2048;
inline constexpr int64_t kDefaultMaxSourcePixels = 100000000;  // width x height of a source
inline constexpr int64_t kDefaultMaxAvifPixels = 16777216;     // width x height of an AVIF save
inline constexpr int32_t kDefaultAvifSpeed = 8;    // libavif speed, 0 (slowest) .. 10 (fastest)
inline constexpr int32_t kDefaultAvifThreads = 1;  // AV1 encoder threads

}  // namespace vt4::language
