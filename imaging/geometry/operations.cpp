#include "imaging/operation.h"

namespace Vt4Image {
std::span<const COperation> GeometryOperations() { return {}; }
}  // namespace Vt4Image
