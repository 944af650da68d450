/*
 * Prints the command reference from the imaging registry in three forms: a one-line list, the help
 * of a single command, and Markdown for the whole set. All three read the same command records, so
 * a change in the registry shows in each. Only the Markdown form merges commands that share an
 * operation; the list gives every name its own line.
 */
#include "tools/vtimg/reference.h"

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/command_registry.h"
#include "platform/text.h"

namespace vt4::tools::vtimg {

using imaging::CCommandInfo;
using imaging::CommandScope;
using imaging::CParamInfo;

namespace {

std::string Utf8(std::u16string_view s) { return platform::ToUtf8(s); }
std::string Str(std::string_view s) { return std::string(s); }

std::string_view ScopeNote(CommandScope scope) {
  switch (scope) {
    case CommandScope::kAnyLine:
      return "";
    case CommandScope::kNamedCommandOnly:
      return " (named commands only)";
    case CommandScope::kExecLine:
      return " (EXEC only)";
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return "";
}

// Both help forms show the alias beside the name, but this plain form serves the column table,
// where its length also sets the width.
std::string ParamName(const CParamInfo& p) {
  return p.alias.empty() ? Str(p.name) : Str(p.name) + " / " + Str(p.alias);
}

// Commands that run the same operation (thumb, thumbnail) are one entry with several names.
struct CEntry {
  std::vector<std::u16string_view> names;
  CCommandInfo info;
};

std::vector<CEntry> Entries() {
  std::vector<CEntry> out;
  for (const CCommandInfo& c : imaging::CommandReference()) {
    // Sharing one parameter array and the same help text marks two names as one operation. Only
    // the previous entry is compared, so such commands must be neighbours in the registry.
    // Commands without parameters are never merged, since their empty arrays tell nothing apart.
    // The entry keeps the first command's info.
    if (!out.empty() && !c.params.empty() && out.back().info.params.data() == c.params.data() &&
        out.back().info.help == c.help) {
      out.back().names.push_back(c.name);
      continue;
    }
    out.push_back({{c.name}, c});
  }
  return out;
}

std::string Joined(const CEntry& e, std::string_view quote) {
  std::string out;
  for (std::u16string_view n : e.names) {
    if (!out.empty()) out += ", ";
    out += Str(quote) + Utf8(n) + Str(quote);
  }
  return out;
}

}  // namespace

void PrintCommandList(std::FILE* out) {
  for (const CCommandInfo& c : imaging::CommandReference())
    std::fprintf(out, "%-12s %s%s\n", Utf8(c.name).c_str(), Str(c.help).c_str(),
                 Str(ScopeNote(c.scope)).c_str());
}

// ASCII letters are lowered before the lookup, so Thumb and thumb find the same command. An
// unknown name returns false with nothing printed, which leaves the message to the caller.
bool PrintCommandHelp(std::FILE* out, std::string_view name) {
  const auto info = imaging::FindCommandInfo(platform::LowerAscii(platform::FromUtf8(name)));
  if (!info) return false;
  std::fprintf(out, "cmd=%s: %s%s\n", Utf8(info->name).c_str(), Str(info->help).c_str(),
               Str(ScopeNote(info->scope)).c_str());
  if (info->params.empty()) {
    std::fprintf(out, "  no parameters\n");
    return true;
  }
  // Columns as wide as their longest entry; the help goes on a line of its own.
  size_t wn = 9, wt = 4, wd = 7;
  for (const CParamInfo& p : info->params) {
    wn = std::max(wn, ParamName(p).size());
    wt = std::max(wt, imaging::ParamTypeName(p.type).size());
    wd = std::max(wd, p.default_value.size());
  }
  const int n = static_cast<int>(wn), t = static_cast<int>(wt), d = static_cast<int>(wd);
  std::fprintf(out, "  %-*s  %-*s  %-*s  %s\n", n, "parameter", t, "type", d, "default", "range");
  for (const CParamInfo& p : info->params) {
    char row[512];
    std::snprintf(row, sizeof row, "  %-*s  %-*s  %-*s  %s", n, ParamName(p).c_str(), t,
                  Str(imaging::ParamTypeName(p.type)).c_str(), d, Str(p.default_value).c_str(),
                  Str(p.range).c_str());
    std::string line = row;
    // An empty range leaves the padding of the default column at the end of the row; this trims
    // it.
    line.erase(line.find_last_not_of(' ') + 1);
    std::fprintf(out, "%s\n", line.c_str());
    // The empty text padded to the name column's width puts the help under the type column.
    std::fprintf(out, "  %-*s  %s\n", n, "", Str(p.help).c_str());
  }
  return true;
}

void PrintCommandMarkdown(std::FILE* out) {
  // Default-constructed only to quote the built-in size limits in the text below.
  const imaging::CRunContext defaults;
  std::fprintf(out,
               "Every command line names its command with `cmd`; names are matched without "
               "regard to case.\nParameters that are absent take their default (empty text or "
               "false where none is given).\nIn a named command, `layer` picks the layer a line "
               "works on (default: the request's image).\nMaxResizeWidth and MaxResizeHeight "
               "are settings of `vintor4.ini` (%d and %d by default).\n",
               defaults.max_resize_width, defaults.max_resize_height);
  for (const CEntry& e : Entries()) {
    std::string help = Str(e.info.help);
    // The help becomes a sentence here, so a first letter from a to z is raised by the ASCII
    // distance: 'r' (114) becomes 'R' (82).
    if (!help.empty() && help[0] >= 'a' && help[0] <= 'z')
      help[0] = static_cast<char>(help[0] - 32);
    std::fprintf(out, "\n### %s\n\n%s%s.\n", Joined(e, "`").c_str(), help.c_str(),
                 Str(ScopeNote(e.info.scope)).c_str());
    if (e.info.params.empty()) {
      std::fprintf(out, "\nNo parameters.\n");
      continue;
    }
    std::fprintf(out,
                 "\n| parameter | type | default | range | meaning |\n|---|---|---|---|---|\n");
    for (const CParamInfo& p : e.info.params) {
      const std::string name =
          "`" + Str(p.name) + "`" + (p.alias.empty() ? "" : " / `" + Str(p.alias) + "`");
      std::fprintf(out, "| %s | %s | %s | %s | %s |\n", name.c_str(),
                   Str(imaging::ParamTypeName(p.type)).c_str(), Str(p.default_value).c_str(),
                   Str(p.range).c_str(), Str(p.help).c_str());
    }
  }
}

}  // namespace vt4::tools::vtimg
