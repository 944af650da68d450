// File names that arrive in requests and must stay inside one server folder.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vt4::imaging {

// folder + "/" + name + suffix as a UTF-8 path, or nothing when |name| could leave |folder|:
// empty, absolute ("/x", "\x"), a drive ("C:..."), a backslash anywhere, a ".." step
// or a NUL character. An empty folder confines nothing, so it refuses every name. Refusals are
// treated by callers exactly like missing files.
std::optional<std::string> ConfinedPath(const std::string& folder, std::u16string_view name,
                                        std::string_view suffix = {});

}  // namespace vt4::imaging
