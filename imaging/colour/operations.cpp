#include "imaging/operation.h"

namespace Vt4Image {
std::span<const COperation> ColourOperations() { return {}; }
std::span<const COperation> FilterOperations() { return {}; }
}  // namespace Vt4Image
