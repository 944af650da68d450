#include "platform/uuid_text.h"

#include <uuid/uuid.h>

#include "platform/text.h"

namespace vt4::platform {
std::u16string NewUuidText() {
  uuid_t u;
  uuid_generate(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return FromUtf8(text);
}
}  // namespace vt4::platform
