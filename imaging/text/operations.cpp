#include "imaging/operation.h"

namespace Vt4Image {
std::span<const COperation> TextOperations() { return {}; }
std::span<const COperation> FrameOperations() { return {}; }
}  // namespace Vt4Image
