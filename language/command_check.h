// Built-in or named command, and the AvailableCommands check. Both match by substring, so
// fragments of listed names count as listed.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "language/named_command.h"
#include "language/param_set.h"

namespace vt4::language {

// True when |lower_name| occurs anywhere in |built_in_commands| (the empty name does).
bool IsBuiltInCommand(std::u16string_view built_in_commands, std::u16string_view lower_name);

// False when the command of |params| (its "cmd", lower-cased) is built in by the store's list;
// |*named| is then left alone. True for a named command: |*named| is the loaded command, or null
// when no file could be read (callers answer 103); its tag is appended to |*tag_text| when one
// was found.
bool ResolveCommand(const CParamSet& params, CNamedCommandStore& store, const CNamedCommand** named,
                    std::u16string* tag_text);

// The names of the command files in the store's folder that no request can reach because the
// name lies inside the built-in list ("gra.vtcmd": "gra" is part of "gray"), sorted.
std::vector<std::string> ShadowedCommandFiles(const CNamedCommandStore& store);

// |available_commands|: the AvailableCommands setting, lower case. |lower_name| is allowed when
// the setting starts with '*' or contains it anywhere.
bool IsCommandAllowed(std::u16string_view available_commands, std::u16string_view lower_name);

}  // namespace vt4::language
