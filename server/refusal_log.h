// The log lines about refused connections, bounded so that a refused peer cannot flood the log:
// in each one-second window every address gets at most kLinesPerAddress lines "# The connection
// from %s was rejected." (and all addresses together at most kLinesPerWindow); the refusals
// beyond are counted and reported once the window has passed, one line per address, as
// "# %llu more connections from %s were rejected." (addresses beyond kAddressesPerWindow share
// one line "... from other addresses ..."). The count of a window goes out with the next
// refusal after it or the next Flush (on the next admitted connection, the maintenance tick and
// the stop).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace vt4::config {
class CDailyLog;
}  // namespace vt4::config

namespace vt4::server {

class CRefusalLog {
 public:
  static constexpr uint32_t kLinesPerAddress = 3;
  static constexpr uint32_t kLinesPerWindow = 30;
  static constexpr size_t kAddressesPerWindow = 64;
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic; injectable for tests

  explicit CRefusalLog(config::CDailyLog& log, Clock clock = {});
  CRefusalLog(const CRefusalLog&) = delete;
  CRefusalLog& operator=(const CRefusalLog&) = delete;

  // One refused connection from |address| (network byte order). Called by the accept threads.
  void Refused(uint32_t address);
  // Reports the counts of a window that has passed (all of them with |all|).
  void Flush(bool all = false);
  // True while counts wait to be reported; cheap enough for every accept.
  bool Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    uint32_t address;
    uint32_t logged;
    uint64_t more;
  };
  int64_t Now() const;
  // Ends the window when |window| is a later one; lines to write go to |out|. Lock held.
  void Roll(int64_t window, bool all, std::vector<std::string>* out) VT4_REQUIRES(lock_);
  void Write(const std::vector<std::string>& lines);

  config::CDailyLog& log_;
  Clock clock_;
  platform::Mutex lock_;  // released before the log is written
  int64_t window_ VT4_GUARDED_BY(lock_) = -1;
  uint32_t logged_ VT4_GUARDED_BY(lock_) = 0;  // lines of this window, all addresses
  std::vector<Entry> entries_ VT4_GUARDED_BY(lock_);
  // Refusals from addresses beyond kAddressesPerWindow.
  uint64_t others_ VT4_GUARDED_BY(lock_) = 0;
  std::atomic<bool> pending_{false};
};

}  // namespace vt4::server
