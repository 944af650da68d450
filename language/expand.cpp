#include "language/expand.h"

#include "platform/text.h"

namespace vt4::language {

namespace {

bool IsWordCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
         c == u'_';
}

// A placeholder "<%name%>" starting at |at|: its inner name, or an empty view when none starts
// there.
std::u16string_view PlaceholderAt(std::u16string_view v, size_t at) {
  if (at + 1 >= v.size() || v[at] != u'<' || v[at + 1] != u'%') return {};
  size_t end = at + 2;
  while (end < v.size() && IsWordCharacter(v[end])) ++end;
  if (end == at + 2 || end + 1 >= v.size() || v[end] != u'%' || v[end + 1] != u'>') return {};
  return v.substr(at + 2, end - at - 2);
}

// One left-to-right pass: text taken from the request is copied out and never scanned again,
// so a request value holding a placeholder (even its own) cannot make expansion go on.
void ExpandValue(std::u16string_view v, const CParamSet& request, std::u16string* lower_name,
                 std::u16string* out) {
  out->clear();
  size_t copied = 0;
  for (size_t at = v.find(u"<%"); at != std::u16string_view::npos; at = v.find(u"<%", at)) {
    const std::u16string_view inner = PlaceholderAt(v, at);
    if (inner.empty()) {
      ++at;
      continue;
    }
    out->append(v.substr(copied, at - copied));
    lower_name->assign(inner);
    for (char16_t& c : *lower_name) c = platform::LowerAscii(c);
    auto found = request.Items().find(*lower_name);
    if (found != request.Items().end()) out->append(found->second);
    at += inner.size() + 4;
    copied = at;
  }
  out->append(v.substr(copied));
}

}  // namespace

bool Expand(const CNamedCommand& named, int index, const CParamSet& request, CParamSet& out) {
  if (index < 0 || index >= named.count) return false;
  std::u16string lower_name, value;
  for (const auto& [name, v] : named.lines[index].Items()) {
    if (out.Has(name)) continue;
    ExpandValue(v, request, &lower_name, &value);
    out.Add(name, value);
  }
  return true;
}

}  // namespace vt4::language
