// The picture format a browser's Accept header asks for, when the filter may choose it: AVIF or
// WebP only when the header names them itself. Wildcards do not count: clients that send
// "*/*" alone (tools, old browsers) read neither.
#pragma once
#include <string_view>

namespace vt4::isapi {

enum class AcceptedFormat : int { kNone = 0, kWebp = 1, kAvif = 2 };

// The better of image/avif and image/webp by their q values, AVIF on a tie; a q of 0 (or one
// that is not a q value) means "not accepted".
AcceptedFormat PreferredFormat(std::string_view accept);

// The value of the command's format parameter for |format|; empty for kNone.
std::u16string_view FormatParameter(AcceptedFormat format);

}  // namespace vt4::isapi
