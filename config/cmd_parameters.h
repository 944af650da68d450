// Command-line options: names begin with '-', each may be followed by one value. Shared by
// vintor4 and sitegrant. A repeated name, a value without an option before it, two values in a
// row or more than 64 options make parsing fail; the caller then does nothing.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt4::config {

class CCmdParameters {
 public:
  static constexpr size_t kMaxOptions = 64;

  CCmdParameters() = default;
  virtual ~CCmdParameters() = default;

  // One command-line text: tokens separated by blanks and tabs; a token that begins with a
  // double quote runs to the next one, the quotes removed.
  bool Parse(std::u16string_view command_line);
  // argv[1] ... argv[argc - 1] (UTF-8), each element one token: the shell has split them.
  bool Parse(int argc, const char* const* argv);

  size_t Count() const { return names_.size(); }
  const std::u16string& Name(size_t i) const { return names_[i]; }
  // Null when the option at |i| has no value.
  const std::u16string* ValueAt(size_t i) const { return values_[i] ? &*values_[i] : nullptr; }
  // Names match exactly, with their '-', case-sensitively.
  bool Has(std::u16string_view name) const;
  // Null when the option is absent or has no value.
  const std::u16string* Value(std::u16string_view name) const;

 private:
  void Clear();
  bool Add(std::u16string_view token);

  std::vector<std::u16string> names_;
  std::vector<std::optional<std::u16string>> values_;
  bool value_allowed_ = false;
};

}  // namespace vt4::config
