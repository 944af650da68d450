#pragma once
#include <string>

namespace vt4::platform {
// A fresh random UUID in its 36-character lower-case text form, without braces.
std::u16string NewUuidText();
}  // namespace vt4::platform
