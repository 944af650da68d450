/*
 * Turns "name=value&name=value" text into a map with lower-cased names and converts values when
 * they are asked for. Values stay as raw text, so percent escapes are decoded only by GetText. The
 * number and colour parsers do not report errors: they stop at the first character that does not
 * fit, or fall back to a fixed value.
 */
#include "language/param_set.h"

#include <clocale>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "language/tokenizer.h"
#include "platform/text.h"

namespace vt4::language {

namespace {

constexpr size_t kTokenCapacity = 2048;  // 2047 characters of text

bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;  // any other character counts as 0
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// strtod in the "C" locale, whatever the process's locale says about the decimal point.
locale_t CLocale() {
  // Created once on first use and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// The first value of a name wins; a later duplicate is ignored.
void CParamSet::Add(std::u16string name, std::u16string value) {
  values_.try_emplace(std::move(name), std::move(value));
}

void CParamSet::AddLowering(std::u16string_view name, std::u16string_view value) {
  std::u16string lower(name);
  for (char16_t& c : lower) c = platform::LowerAscii(c);
  // One search serves both the duplicate check and, as the hint, the insertion.
  auto at = values_.lower_bound(lower);
  if (at != values_.end() && at->first == lower) return;
  values_.emplace_hint(at, std::move(lower), std::u16string(value));
}

bool CParamSet::Has(std::u16string_view name) const { return values_.find(name) != values_.end(); }

std::u16string CParamSet::GetString(std::u16string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::u16string() : it->second;
}

std::u16string CParamSet::GetLowerString(std::u16string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::u16string() : platform::LowerAscii(it->second);
}

// |def| stands in only for an absent name. A value that is present but has no leading number gives
// 0.
int32_t CParamSet::GetInt(std::u16string_view name, int32_t def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : DecimalToInt(it->second);
}

// The long name wins whenever it is present, even if its value is not a number.
int32_t CParamSet::GetIntAlias(std::u16string_view long_name, std::u16string_view short_name,
                               int32_t def) const {
  auto it = values_.find(long_name);
  if (it == values_.end()) it = values_.find(short_name);
  return it == values_.end() ? def : DecimalToInt(it->second);
}

uint32_t CParamSet::GetColor(std::u16string_view name, uint32_t def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : ParseColor(it->second);
}

float CParamSet::GetFloat(std::u16string_view name, float def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : DecimalToFloat(it->second);
}

// Only the first letter is looked at: "true" and "T" are true, "1" and "yes" are false.
bool CParamSet::GetBool(std::u16string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return false;
  return it->second[0] == u'T' || it->second[0] == u't';
}

std::u16string CParamSet::GetText(std::u16string_view name, bool utf8) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::u16string();
  // Escapes stand for bytes, and one character may need several, so decoding comes before the
  // bytes are read as UTF-8 or ANSI.
  const std::string decoded = PercentDecode(platform::ToAnsi(it->second));
  return utf8 ? platform::FromUtf8(decoded) : platform::FromAnsi(decoded);
}

// Changes an existing value only; an absent name stays absent, so later getters still return their
// defaults.
void CParamSet::SetInt(std::u16string_view name, int32_t v) {
  auto it = values_.find(name);
  if (it == values_.end()) return;
  // The longest value, "-2147483648", takes 11 characters and the terminator.
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", v);
  it->second.assign(digits, digits + n);
}

CParamSet ParseCommandText(std::u16string_view text) {
  CParamSet set;
  CTokenizer pairs(text, u"&");
  std::u16string_view pair;
  while (pairs.NextView(&pair, kTokenCapacity)) {
    CTokenizer parts(pair, u"=");
    std::u16string_view name, value;
    // A pair that lacks either piece is skipped, and text after a second "=" is not read.
    if (!parts.NextView(&name, kTokenCapacity) || !parts.NextView(&value, kTokenCapacity)) continue;
    set.AddLowering(name, value);
  }
  return set;
}

uint32_t ParseColor(std::u16string_view text) {
  if (!text.empty() && text[0] == u'#') text.remove_prefix(1);
  // A wrong length gives all bits set, whatever default the caller passed to GetColor.
  if (text.size() != 6 && text.size() != 8) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (char16_t c : text) v = (v << 4) | static_cast<uint32_t>(HexValue(c));
  // Six digits get a full top byte: "#FF8000" becomes 0xFFFF8000, while "80FF8000" is kept as
  // 0x80FF8000.
  return text.size() == 6 ? (0xFF000000u | v) : v;
}

int32_t DecimalToInt(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t v = 0;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // magnitude of INT32_MIN
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    v = v * 10 + (text[i] - u'0');
    // Capping at each digit keeps the 64-bit value from overflowing on long input. "2147483648"
    // reaches the cap exactly, giving INT32_MIN with a minus sign and INT32_MAX without.
    if (v > kLimit) v = kLimit;  // saturated; stays put for the rest of the digits
  }
  if (negative) return static_cast<int32_t>(-v);
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

float DecimalToFloat(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // Copy the number's characters only, so strtod sees no hex, inf or nan forms.
  std::string number;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
    number += static_cast<char>(text[i++]);
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) number += static_cast<char>(text[i]);
  if (i < text.size() && text[i] == u'.') {
    number += '.';
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits)
      number += static_cast<char>(text[i]);
  }
  // A lone sign or point has no digits and gives 0; ".5" and "5." are both numbers.
  if (digits == 0) return 0.0f;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
    // The exponent is copied only when a digit follows, so "2e+" reads as 2 and "1.5e+3" as 1500.
    if (j < text.size() && IsDigit(text[j])) {
      number.append(1, 'e');
      for (size_t k = i + 1; k < j; ++k) number += static_cast<char>(text[k]);
      for (; j < text.size() && IsDigit(text[j]); ++j) number += static_cast<char>(text[j]);
    }
  }
  const double d = strtod_l(number.c_str(), nullptr, CLocale());
  // Converting a double outside float's range is undefined, so larger magnitudes become infinity
  // explicitly.
  if (d > FLT_MAX) return HUGE_VALF;
  if (d < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(d);
}

std::string PercentDecode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '%') {
      if (n - i < 3) {  // fewer than two bytes follow: the rest stays as it is
        out.append(bytes.substr(i));
        break;
      }
      const unsigned char a = static_cast<unsigned char>(bytes[i + 1]);
      const unsigned char b = static_cast<unsigned char>(bytes[i + 2]);
      // Letters beyond F pass this test too, and HexValue counts them as 0: "%41" gives byte 65,
      // "%G1" gives byte 1.
      if (IsAsciiAlnum(a) && IsAsciiAlnum(b)) {
        out += static_cast<char>(HexValue(a) * 16 + HexValue(b));
        i += 2;
      } else {
        // The copied byte is not examined again: "%%41" comes out as "%41", and "%+1" keeps its
        // plus sign.
        out += static_cast<char>(a);  // '%' dropped, the next byte copied
        i += 1;
      }
    } else if (c == '+') {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vt4::language
