// The token splitter shared by command text, configuration values and device lists: skips
// delimiters, optional quote mode, and a fixed capacity where a too-long token ends the split.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt4::language {

class CTokenizer {
 public:
  // |text| null means no text (Next answers false at once).
  CTokenizer(const char16_t* text, size_t length, std::u16string_view delimiters);
  CTokenizer(std::u16string_view text, std::u16string_view delimiters)
      : CTokenizer(text.data(), text.size(), delimiters) {}

  // Next token into |out| (at most capacity - 1 units). False at the end of the text, and
  // false when the token was longer than that: the caller then stops splitting.
  bool Next(std::u16string* out, size_t capacity, bool quote_mode = false);
  // The same split without a copy: |*out| points into the text and is valid as long as it.
  bool NextView(std::u16string_view* out, size_t capacity, bool quote_mode = false);

 private:
  // ASCII delimiters by bit mask; the set is searched only for others.
  bool IsDelimiter(char16_t c) const {
    if (c < 128) return (ascii_[c >> 6] >> (c & 63)) & 1;
    return wide_ && delimiters_.find(c) != std::u16string_view::npos;
  }
  const char16_t* pos_;
  const char16_t* end_;
  std::u16string_view delimiters_;
  uint64_t ascii_[2] = {0, 0};
  bool wide_ = false;
};

}  // namespace vt4::language
