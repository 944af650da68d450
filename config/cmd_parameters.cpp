/*
 * Splits a command line or an argv array into options and values, passing the tokens of both
 * through Add. names_ and values_ grow together, so one index serves both, and a refused token
 * empties the whole result.
 */
#include "config/cmd_parameters.h"

#include "language/tokenizer.h"
#include "platform/text.h"

namespace vt4::config {

void CCmdParameters::Clear() {
  names_.clear();
  values_.clear();
  value_allowed_ = false;
}

bool CCmdParameters::Add(std::u16string_view token) {
  // The dash alone decides, so a value cannot begin with one: "-5" is taken as an option name.
  if (!token.empty() && token.front() == u'-') {
    if (Has(token) || names_.size() >= kMaxOptions) return false;
    names_.emplace_back(token);
    values_.emplace_back();
    // Open for the next token only: in "-a x y" the value x closes it again and y makes parsing
    // fail.
    value_allowed_ = true;
    return true;
  }
  if (!value_allowed_) return false;
  values_.back() = std::u16string(token);
  value_allowed_ = false;
  return true;
}

bool CCmdParameters::Parse(std::u16string_view command_line) {
  Clear();
  language::CTokenizer tok(command_line, u" \t");
  std::u16string_view token;
  // The whole line fits one token, so the split ends only at the end of the text.
  while (tok.NextView(&token, command_line.size() + 1, true))
    if (!Add(token)) {
      Clear();
      return false;
    }
  return true;
}

bool CCmdParameters::Parse(int argc, const char* const* argv) {
  Clear();
  for (int i = 1; i < argc; ++i)
    if (!argv[i] || !Add(platform::FromUtf8(argv[i]))) {
      Clear();
      return false;
    }
  return true;
}

bool CCmdParameters::Has(std::u16string_view name) const {
  for (const auto& n : names_)
    if (n == name) return true;
  return false;
}

const std::u16string* CCmdParameters::Value(std::u16string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return ValueAt(i);
  return nullptr;
}

}  // namespace vt4::config
