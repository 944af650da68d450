#include "server/command_registry.h"

bool CCommandRegistry::Register(std::u16string name,
                                std::unique_ptr<Vt4Command::CVt4Command> command) {
  if (!command || frozen_) return false;
  map_[std::move(name)] = std::move(command);
  return true;
}

Vt4Command::CVt4Command* CCommandRegistry::Find(std::u16string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second.get();
}
