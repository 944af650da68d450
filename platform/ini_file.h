// Ini files with private-profile semantics: sections and keys without regard to ASCII case,
// the first occurrence wins, blanks around names and values trimmed, one pair of surrounding
// double quotes removed from a value, UTF-8 with or without BOM (UTF-16LE with BOM also read).
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace vt4::platform {

class CIniFile {
 public:
  // Reads and parses the whole file once. False (and an empty file) when it cannot be read.
  // Files above |max_bytes| are read up to that size only.
  bool Load(const std::string& path, size_t max_bytes = 16u << 20);
  void LoadText(std::string_view bytes);

  bool Has(std::u16string_view section, std::u16string_view key) const;
  // At most |max_chars| code units are kept, like a fixed buffer of max_chars + 1.
  std::u16string GetString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view def, size_t max_chars) const;
  // Decimal with optional sign, or 0x / 0o / 0b prefixed; stops at the first invalid character
  // and wraps to 32 bits. An absent or empty value gives |def|.
  int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t def) const;

 private:
  // key = lower(section) + '\n' + lower(key)
  std::map<std::u16string, std::u16string> values_;
};

// The integer parse used by GetInt, shared with readers of single values.
bool ParseProfileInt(std::u16string_view text, int32_t* out);

}  // namespace vt4::platform
