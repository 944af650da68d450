// The command reference printed by vtimg, read from the engine's registry.
#pragma once
#include <cstdio>
#include <string_view>

namespace vt4::tools::vtimg {

// One line per command: name and help ("vtimg --list").
void PrintCommandList(std::FILE* out);
// The whole reference in Markdown, one table per command (the README's command reference).
void PrintCommandMarkdown(std::FILE* out);
// One command with its parameters ("vtimg --help CMD"); false when there is no such command.
bool PrintCommandHelp(std::FILE* out, std::string_view name);

}  // namespace vt4::tools::vtimg
