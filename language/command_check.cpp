#include "language/command_check.h"

namespace Vt4Command {

const std::u16string_view kBuiltInCommands =
    u"thumb,thumbnail,resize,frame,merge,crop,autocrop,rotate,flip,adjust,adjustrgb,autolevel,"
    u"negative,sepia,blur,smooth,sharpen,gray,jitter,noise,oilpaint,text,encode";

bool IsBuiltInCommand(std::u16string_view lower_name) {
  return kBuiltInCommands.find(lower_name) != std::u16string_view::npos;
}

bool ResolveCommand(const CParamSet& params, CNamedCommandStore& store, const CNamedCommand** named,
                    std::u16string* tag_text) {
  const std::u16string name = params.GetLowerString(u"cmd");
  if (IsBuiltInCommand(name)) return false;
  *named = store.LoadNamedCommand(name);
  if (*named && tag_text) tag_text->append((*named)->tag);
  return true;
}

bool IsCommandAllowed(std::u16string_view available_commands, std::u16string_view lower_name) {
  if (!available_commands.empty() && available_commands[0] == u'*') return true;
  return available_commands.find(lower_name) != std::u16string_view::npos;
}

}  // namespace Vt4Command
