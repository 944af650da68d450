/*
 * Sorts command names into built-in and named ones by substring search, loads the named ones
 * through the store, and lists command files hidden by the built-in names.
 */
#include "language/command_check.h"

#include <algorithm>
#include <filesystem>

#include "platform/text.h"

namespace vt4::language {

bool IsBuiltInCommand(std::u16string_view built_in_commands, std::u16string_view lower_name) {
  return built_in_commands.find(lower_name) != std::u16string_view::npos;
}

bool ResolveCommand(const CParamSet& params, CNamedCommandStore& store, const CNamedCommand** named,
                    std::u16string* tag_text) {
  // A missing "cmd" gives the empty name, which is found in every list and so counts as built in.
  const std::u16string name = params.GetLowerString(u"cmd");
  if (IsBuiltInCommand(store.BuiltInCommands(), name)) return false;
  *named = store.LoadNamedCommand(name);
  if (*named && tag_text) tag_text->append((*named)->tag);
  return true;
}

std::vector<std::string> ShadowedCommandFiles(const CNamedCommandStore& store) {
  std::vector<std::string> out;
  std::error_code ec;
  // With |ec| given, a folder that cannot be opened yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(store.CommandFolder(), ec)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".vtcmd" || entry.is_directory(ec)) continue;
    // Requests name files in lower case, so only a lower-case stem could be reached at all.
    const std::u16string stem = platform::FromUtf8(path.stem().string());
    if (stem == platform::LowerAscii(stem) && IsBuiltInCommand(store.BuiltInCommands(), stem))
      out.push_back(path.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsCommandAllowed(std::u16string_view available_commands, std::u16string_view lower_name) {
  // The star counts only in first place; "gray,*" does not allow "blur". An empty setting allows
  // only the empty name.
  if (!available_commands.empty() && available_commands[0] == u'*') return true;
  return available_commands.find(lower_name) != std::u16string_view::npos;
}

}  // namespace vt4::language
