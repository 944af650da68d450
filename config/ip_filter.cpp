/*
 * Turns dotted IPv4 texts into address and mask pairs and tests client addresses against them;
 * texts are parsed before the lock is taken.
 */
#include "config/ip_filter.h"

#include <arpa/inet.h>

#include <string>

namespace vt4::config {

void CIpFilter::Clear() {
  platform::MutexLock g(lock_);
  entries_.clear();
}

bool CIpFilter::Parse(std::string_view text, Entry* e) {
  std::string s(text);
  in_addr a{};
  // inet_aton is the classic parser: it takes 127.1, octal and hex parts like the original.
  if (inet_aton(s.c_str(), &a) == 0 || a.s_addr == INADDR_NONE) return false;
  uint32_t mask = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  auto* m = reinterpret_cast<uint8_t*>(&mask);
  for (int i = 0; i < 4; ++i) m[i] = b[i] ? 0xFF : 0;
  e->address = a.s_addr;
  e->mask = mask;
  return true;
}

bool CIpFilter::Add(std::string_view text) {
  Entry e{};
  if (!Parse(text, &e)) return false;
  platform::MutexLock g(lock_);
  if (entries_.size() >= 64) return false;
  entries_.push_back(e);
  return true;
}

void CIpFilter::Replace(const std::vector<std::string>& texts) {
  std::vector<Entry> fresh;
  for (const auto& t : texts) {
    Entry e{};
    if (fresh.size() < 64 && Parse(t, &e)) fresh.push_back(e);
  }
  platform::MutexLock g(lock_);
  // The old entries end up in fresh, which outlives the guard, so they are freed after the unlock.
  entries_.swap(fresh);
}

bool CIpFilter::Match(uint32_t address) const {
  platform::MutexLock g(lock_);
  for (const auto& e : entries_)
    if ((address & e.mask) == (e.address & e.mask)) return true;
  return false;
}

}  // namespace vt4::config
