/*
 * Stores commands by name and lends out pointers that the map still owns.
 */
#include "server/command_registry.h"

namespace vt4::server {

bool CCommandRegistry::Register(std::u16string name, std::unique_ptr<server::CVt4Command> command) {
  if (!command || frozen_) return false;
  map_[std::move(name)] = std::move(command);
  return true;
}

server::CVt4Command* CCommandRegistry::Find(std::u16string_view name) const {
  // The map's std::less<> compares a view directly, without building a string.
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second.get();
}

}  // namespace vt4::server
