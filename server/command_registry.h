// Command objects by name, compared code unit by code unit. Filled before the server starts
// and read-only while workers run; it owns the command objects.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/command.h"

namespace vt4::server {

class CCommandRegistry {
 public:
  // False when |command| is null or the server has started (the registry is then frozen).
  // A second registration under a name replaces the first.
  bool Register(std::u16string name, std::unique_ptr<server::CVt4Command> command);
  server::CVt4Command* Find(std::u16string_view name) const;
  size_t Size() const { return map_.size(); }
  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }
  // Destroys every command object.
  void Clear() { map_.clear(); }

 private:
  std::map<std::u16string, std::unique_ptr<server::CVt4Command>, std::less<>> map_;
  std::atomic<bool> frozen_{false};
};

}  // namespace vt4::server
