/*
 * Returns an empty span, so this list contributes no colour operations.
 */
#include "imaging/operation.h"

namespace Vt4Image {
std::span<const COperation> ColourOperations() { return {}; }
}  // namespace Vt4Image
