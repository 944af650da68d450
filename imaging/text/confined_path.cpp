/*
 * Splits the name at each '/' and refuses it at the first step or character that could lead out of
 * the folder; an accepted name is then converted to UTF-8 and joined.
 */
#include "imaging/text/confined_path.h"

#include "platform/paths.h"
#include "platform/text.h"

namespace vt4::imaging {

std::optional<std::string> ConfinedPath(const std::string& folder, std::u16string_view name,
                                        std::string_view suffix) {
  if (folder.empty() || name.empty()) return std::nullopt;
  if (name[0] == u'/') return std::nullopt;
  if (name.size() >= 2 && name[1] == u':') return std::nullopt;  // "C:" and the like
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    // A '/' is read one past the end, so the last step is checked too: "a/.." is refused.
    const char16_t c = i < name.size() ? name[i] : u'/';
    if (c == u'\\' || c == u'\0') return std::nullopt;
    if (c != u'/') continue;
    const std::u16string_view step = name.substr(start, i - start);
    if (step == u"..") return std::nullopt;
    start = i + 1;
  }
  std::string path = platform::JoinPath(folder, platform::ToUtf8(name));
  path.append(suffix);
  return path;
}

}  // namespace vt4::imaging
