// A small lenient tag parser: start, end and empty-element tags, processing instructions, quoted
// and unquoted attribute values, four entities; everything else is text. The tree is hung under a
// caller-owned root. Iterative throughout: no input can make it recurse or read past its end.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devices/tag_element.h"

namespace vt4::devices {

class CTagParser {
 public:
  static constexpr int32_t kParseOk = 0;
  static constexpr int32_t kParseError = 100;
  static constexpr size_t kMaxTagName = 50;

  // |text| is not owned and must outlive Parse; a NUL unit also ends it.
  CTagParser(std::u16string_view text, CTagElement* root);
  virtual ~CTagParser();

  // 0 when the whole text was read; 100 for an end tag that matches no open element, a tag
  // with nothing open to hold it, or text that ends inside a tag (the unfinished tag is dropped).
  // The tree built before an error stays.
  int32_t Parse();

 private:
  enum class Token { kEnd, kText, kStart, kEndTag, kEmpty, kInstruction, kUnterminated };
  Token Next();
  void ReadAttributes(bool instruction);
  bool AtEnd() const { return pos_ >= end_ || *pos_ == 0; }
  char16_t Peek(size_t ahead = 0) const { return pos_ + ahead < end_ ? pos_[ahead] : char16_t(0); }
  void AddTagAttributes(CTagElement* element) const;

  const char16_t* pos_;
  const char16_t* end_;
  std::vector<CTagElement*> stack_;
  std::map<std::u16string, std::u16string> tag_attributes_;
  std::u16string_view token_text_;
};

}  // namespace vt4::devices
