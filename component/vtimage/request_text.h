// The texts a save sends and the Base64 it returns, kept apart from the object so that each
// rule is checked on its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt4::component {

// "cmd=encode&quality=%d&metadata=%s&format=%s", values inserted unchanged.
std::u16string EncodeLine(int32_t quality, bool metadata, std::u16string_view format);
// "cmd=encode&quality=%d&path=%s&metadata=%s".
std::u16string ServerEncodeLine(int32_t quality, std::u16string_view path, bool metadata);
// The command text, a line feed when it is not empty, then the encode line.
std::u16string RequestText(std::u16string_view commands, std::u16string_view encode_line);
// The extension of the file name (after its last '/' or '\'), without the dot and in its own
// letter case; "jpeg" when the name has none.
std::u16string FormatOfPath(std::u16string_view path);
// Standard Base64 with "=" padding; every complete line of 19 groups (57 bytes, 76 characters)
// ends with CR LF, the rest follows without one.
std::string LineBrokenBase64(const uint8_t* data, size_t size);

}  // namespace vt4::component
