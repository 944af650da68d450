/*
 * Builds request text, with the encode line placed last after any commands, and offers two
 * helpers: one takes the format from a file name, the other makes Base64 with line breaks.
 */
#include "component/vtimage/request_text.h"

#include <openssl/evp.h>

#include "platform/text.h"

namespace vt4::component {
namespace {

std::u16string Number(int32_t n) { return platform::FromUtf8(std::to_string(n)); }
const char16_t* Flag(bool b) { return b ? u"true" : u"false"; }

}  // namespace

std::u16string EncodeLine(int32_t quality, bool metadata, std::u16string_view format) {
  std::u16string s = u"cmd=encode&quality=" + Number(quality) + u"&metadata=" + Flag(metadata);
  s += u"&format=";
  s += format;
  return s;
}

std::u16string ServerEncodeLine(int32_t quality, std::u16string_view path, bool metadata) {
  std::u16string s = u"cmd=encode&quality=" + Number(quality) + u"&path=";
  s += path;
  s += u"&metadata=";
  s += Flag(metadata);
  return s;
}

std::u16string RequestText(std::u16string_view commands, std::u16string_view encode_line) {
  std::u16string s(commands);
  if (!s.empty()) s += u'\n';
  s += encode_line;
  return s;
}

std::u16string FormatOfPath(std::u16string_view path) {
  const size_t name = path.find_last_of(u"/\\");
  const size_t dot = path.rfind(u'.');
  // A dot counts only after the last slash of either kind: "a.b/pic" gives "jpeg", "a/pic.png"
  // gives "png".
  if (dot == path.npos || (name != path.npos && dot < name)) return u"jpeg";
  return std::u16string(path.substr(dot + 1));
}

std::string LineBrokenBase64(const uint8_t* data, size_t size) {
  // 57 bytes make 76 characters, and as a multiple of 3 they need no padding inside the text.
  constexpr size_t kLineBytes = 57;
  std::string out;
  out.reserve((size + 2) / 3 * 4 + size / kLineBytes * 2);
  unsigned char line[80];
  size_t pos = 0;
  for (; size - pos >= kLineBytes; pos += kLineBytes) {
    int n = EVP_EncodeBlock(line, data + pos, int(kLineBytes));
    out.append(reinterpret_cast<const char*>(line), size_t(n));
    out += "\r\n";
  }
  // The remainder gets no line break, while a full last line keeps its own: 57 bytes give 78
  // characters, 58 give 82.
  if (pos < size) {
    int n = EVP_EncodeBlock(line, data + pos, int(size - pos));
    out.append(reinterpret_cast<const char*>(line), size_t(n));
  }
  return out;
}

}  // namespace vt4::component
