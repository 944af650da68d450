// Client address filter filled from AccessPermit: IPv4 entries whose zero octets match any
// value. Replace swaps the whole list, so a check during a re-read sees the old or the new list.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace vt4::config {

class CIpFilter {
 public:
  virtual ~CIpFilter() = default;
  void Clear();
  // Dotted IPv4 text as the classic parser reads it; false when it does not parse
  // (255.255.255.255 counts as not parsing) or 64 entries are held.
  bool Add(std::string_view text);
  // Parses every text and installs the list under one lock.
  void Replace(const std::vector<std::string>& texts);
  // |address| in network byte order.
  bool Match(uint32_t address) const;

 private:
  struct Entry {
    uint32_t address, mask;
  };
  static bool Parse(std::string_view text, Entry* e);
  mutable platform::Mutex lock_;
  std::vector<Entry> entries_ VT4_GUARDED_BY(lock_);
};

}  // namespace vt4::config
