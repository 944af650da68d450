// One command line's parameters: an ordered map from lower-case name to the value exactly as
// written. The first value of a name wins. Every image operation reads its parameters here.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vt4::language {

class CParamSet {
 public:
  // Adds name → value unless the name is present; |name| must already be lower case.
  void Add(std::u16string name, std::u16string value);
  // The same for a name in any case: A-Z are lowered first. One lookup, no temporary set.
  void AddLowering(std::u16string_view name, std::u16string_view value);
  bool Empty() const { return values_.empty(); }
  size_t Count() const { return values_.size(); }
  const std::map<std::u16string, std::u16string, std::less<>>& Items() const { return values_; }

  bool Has(std::u16string_view name) const;
  std::u16string GetString(std::u16string_view name) const;
  std::u16string GetLowerString(std::u16string_view name) const;
  int32_t GetInt(std::u16string_view name, int32_t def) const;
  int32_t GetIntAlias(std::u16string_view long_name, std::u16string_view short_name,
                      int32_t def) const;
  uint32_t GetColor(std::u16string_view name, uint32_t def) const;
  float GetFloat(std::u16string_view name, float def) const;
  bool GetBool(std::u16string_view name) const;
  // Percent-decoded through the ANSI code page; the bytes read back as UTF-8 when |utf8|.
  std::u16string GetText(std::u16string_view name, bool utf8) const;
  void SetInt(std::u16string_view name, int32_t v);

 private:
  std::map<std::u16string, std::u16string, std::less<>> values_;
};

// Builds a parameter set from one line of command text (name=value pairs joined by '&').
CParamSet ParseCommandText(std::u16string_view text);
// "#RRGGBB" → 0xFFRRGGBB, "#AARRGGBB" → 0xAARRGGBB, any other length → 0xFFFFFFFF.
uint32_t ParseColor(std::u16string_view text);
// Decimal conversions shared by the getters and other readers of numbers in text.
int32_t DecimalToInt(std::u16string_view text);
float DecimalToFloat(std::u16string_view text);
std::string PercentDecode(std::string_view bytes);

}  // namespace vt4::language
