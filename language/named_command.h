// Named commands: files <name>.vtcmd in the Command folder holding up to 16 command lines,
// kept by name and file time so an edited file is read again while older readers keep theirs.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "language/param_set.h"

namespace vt4::language {

constexpr int kMaxNamedCommandLines = 16;

// One loaded file. Read-only once stored; lives until its store is destroyed, so any number of
// threads may read it without a lock.
struct CNamedCommand {
  std::u16string tag;  // "&" + the file's last-write time in decimal
  int count = 0;       // 0..16
  CParamSet lines[kMaxNamedCommandLines];
};

class CNamedCommandStore {
 public:
  // |command_folder|: UTF-8 path of the Command folder, without a trailing slash.
  // |built_in_commands|: the built-in command list, comma-separated, as the image engine's
  // registry gives it (this layer lies below the engine, so it is handed in); a name inside it
  // is a built-in command and never names a file (see ResolveCommand).
  CNamedCommandStore(std::string command_folder, std::u16string built_in_commands);
  CNamedCommandStore(const CNamedCommandStore&) = delete;
  CNamedCommandStore& operator=(const CNamedCommandStore&) = delete;

  // |name| in lower case. Null when the name holds a path character or the file cannot be
  // read. The whole lookup, file read included, runs under the store's lock.
  const CNamedCommand* LoadNamedCommand(std::u16string_view name);

  const std::string& CommandFolder() const { return folder_; }
  const std::u16string& BuiltInCommands() const { return built_in_; }

 private:
  const std::string folder_;
  const std::u16string built_in_;
  std::mutex lock_;
  std::map<std::u16string, CNamedCommand, std::less<>> entries_;  // "name:filetime"
};

}  // namespace vt4::language
