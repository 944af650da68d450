/*
 * Supplies an empty operation table: the returned span has no elements.
 */
#include "imaging/operation.h"

namespace Vt4Image {
std::span<const COperation> TextOperations() { return {}; }
}  // namespace Vt4Image
