/*
 * Reads an INI file into one flat map and answers look-ups from it. Load reads the bytes and
 * passes them to LoadText, which decodes them to UTF-16 and then parses line by line. Storing and
 * looking up both build the map key with Key, so section and key names match without regard to
 * ASCII case or surrounding blanks. Values stay text; GetInt parses them at each call.
 */
#include "platform/ini_file.h"

#include <fstream>

#include "platform/text.h"

namespace vt4::platform {
namespace {

std::u16string_view Trim(std::u16string_view s) {
  auto blank = [](char16_t c) {
    // U+FEFF counts as blank, so a byte order mark at the edge of a line does not become part of a
    // name.
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF;
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string Key(std::u16string_view section, std::u16string_view key) {
  std::u16string k = LowerAscii(Trim(section));
  // Lines are split at line feeds, so no parsed name contains one. It keeps section "a", key "bc"
  // apart from section "ab", key "c".
  k.push_back(u'\n');
  k += LowerAscii(Trim(key));
  return k;
}

}  // namespace

bool CIniFile::Load(const std::string& path, size_t max_bytes) {
  values_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Allocates the full limit up front. A longer file is cut at max_bytes and still loads with
  // true; the last line may then be incomplete.
  std::string bytes(max_bytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(max_bytes));
  bytes.resize(static_cast<size_t>(in.gcount()));
  LoadText(bytes);
  return true;
}

void CIniFile::LoadText(std::string_view bytes) {
  values_.clear();
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // After the FF FE mark each pair is one unit, low byte first: 41 00 is 'A'. An odd last byte
    // is dropped: 7 bytes give 2 units.
    text.resize((bytes.size() - 2) / 2);
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
  } else {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text = FromUtf8(bytes);
  }
  std::u16string_view rest(text);
  std::u16string section;
  bool in_section = false;
  while (!rest.empty()) {
    // CR and LF each end a line; the empty line this makes inside CRLF is skipped below.
    size_t eol = rest.find_first_of(u"\r\n");
    std::u16string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::u16string_view::npos ? rest.size() : eol + 1);
    line = Trim(line);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      size_t close = line.find(u']');
      // For "[ab]" close is 3, so 2 characters are taken. Without a bracket the rest of the line
      // is the name; text after the bracket is ignored.
      section = std::u16string(Trim(line.substr(
          1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1)));
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // The first '=' divides: "a=b=c" has the value "b=c".
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    std::u16string_view name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    std::u16string_view value = Trim(line.substr(eq + 1));
    // Removes one matching pair, after trimming, so blanks inside the quotes survive. The size
    // test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && ((value.front() == u'"' && value.back() == u'"') ||
                              (value.front() == u'\'' && value.back() == u'\'')))
      value = value.substr(1, value.size() - 2);
    values_.emplace(Key(section, name), std::u16string(value));  // first occurrence wins
  }
}

bool CIniFile::Has(std::u16string_view section, std::u16string_view key) const {
  return values_.count(Key(section, key)) != 0;
}

std::u16string CIniFile::GetString(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view def, size_t max_chars) const {
  auto it = values_.find(Key(section, key));
  std::u16string_view v = it == values_.end() ? def : std::u16string_view(it->second);
  // The limit cuts the default as well as a stored value.
  return std::u16string(v.substr(0, max_chars));
}

// Reads an optional sign and a 0x, 0o or 0b prefix, then digits up to the first that does not fit
// the base: "0x1F" is 31, "0b101" is 5, "12abc" is 12. Larger numbers wrap modulo 2^32, so
// "4294967295" gives -1. False means no digit and no prefix, with |*out| set to 0.
bool ParseProfileInt(std::u16string_view s, int32_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  unsigned base = 10;
  if (i + 1 < s.size() && s[i] == u'0') {
    char16_t p = LowerAscii(s[i + 1]);
    if (p == u'x')
      base = 16;
    else if (p == u'o')
      base = 8;
    else if (p == u'b')
      base = 2;
    if (base != 10) i += 2;
  }
  uint32_t v = 0;
  bool any = false;
  for (; i < s.size(); ++i) {
    char16_t c = LowerAscii(s[i]);
    unsigned d = (c >= u'0' && c <= u'9')   ? c - u'0'
                 : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                                            : 99;
    if (d >= base) break;
    v = v * base + d;
    any = true;
  }
  *out = static_cast<int32_t>(neg ? 0u - v : v);
  return any || base != 10;
}

int32_t CIniFile::GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const {
  auto it = values_.find(Key(section, key));
  if (it == values_.end() || Trim(it->second).empty()) return def;
  int32_t v = 0;
  // The result is not tested: |def| stands in only for a missing or blank value, while "abc" gives
  // 0.
  ParseProfileInt(it->second, &v);
  return v;
}

}  // namespace vt4::platform
