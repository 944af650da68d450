// Failures that come in bursts (a full disk, a read-only cache or no descriptors left fail every
// request alike) are logged once per burst: the first of a kind and reason is written at once,
// repeats within kQuietSeconds of that line are only counted, and the next line of the kind says
// how many were left out. The log stays short however long the disk stays full.
#pragma once
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace vt4::config {
class CDailyLog;
}  // namespace vt4::config

namespace vt4::cache {

class CFailureLog {
 public:
  static constexpr int64_t kQuietSeconds = 60;
  enum Kind { kWriteResult, kMakeFolder, kSaveIndex, kKinds };

  explicit CFailureLog(config::CDailyLog* log) : log_(log) {}

  // |where|: the file or folder; |err|: errno; |now|: seconds. True when a line was written.
  bool Report(Kind kind, const std::string& where, int err, int64_t now);

 private:
  struct State {
    int err = 0;
    int64_t logged_at = 0;
    uint64_t left_out = 0;
    bool any = false;
  };
  config::CDailyLog* log_;
  platform::Mutex lock_;
  State states_[kKinds] VT4_GUARDED_BY(lock_);
};

}  // namespace vt4::cache
