/*
 * Writes failure lines to the daily log and holds back repeats. Report looks up the state of the
 * failure's kind under the lock, then either counts the call or takes the old count and starts a
 * new quiet period. The line is put together and written after the lock is released, so other
 * threads can go on counting meanwhile.
 */
#include "cache/failure_log.h"

#include <cerrno>

#include "config/daily_log.h"
#include "platform/win_error.h"

namespace vt4::cache {
namespace {

const char* What(CFailureLog::Kind kind) {
  switch (kind) {
    case CFailureLog::kWriteResult:
      return "Cannot write a result file";
    case CFailureLog::kMakeFolder:
      return "Cannot make a cache folder";
    case CFailureLog::kSaveIndex:
      return "Cannot save the cache index";
    case CFailureLog::kKinds:
      break;
  }
  return "Cache failure";
}

// Why, in the words an operator looks for first.
const char* Reason(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "disk full";
    case EROFS:
      return "read-only file system";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EMFILE:
    case ENFILE:
      return "out of file descriptors";
    case ENOENT:
    case ENOTDIR:
      return "folder missing";
    default:
      return "i/o error";
  }
}

}  // namespace

bool CFailureLog::Report(Kind kind, const std::string& where, int err, int64_t now) {
  // kKinds is the array's size, not a kind, and must not index states_.
  if (kind < 0 || kind >= kKinds) return false;
  uint64_t left_out;
  {
    platform::MutexLock hold(lock_);
    State& s = states_[kind];
    // Counting does not move logged_at, so a lasting failure still gets a line each period: after
    // one at 100, the same errno is counted at 159 and written at 160. A changed errno is written
    // at once, and so is a time before logged_at, or a clock set back would silence the kind until
    // it caught up.
    if (s.any && s.err == err && now - s.logged_at < kQuietSeconds && now >= s.logged_at) {
      ++s.left_out;
      return false;
    }
    // These repeats belong to the previous line, whose errno may differ from this one.
    left_out = s.left_out;
    s = State{err, now, 0, true};
  }
  if (!log_) return true;
  const std::string detail = platform::ErrnoText(err);
  if (left_out == 0)
    log_->WriteMessage("# %s: %s, %s: %s\r\n", What(kind), Reason(err), detail.c_str(),
                       where.c_str());
  else
    log_->WriteMessage("# %s: %s, %s: %s (%llu more like the last one not logged)\r\n", What(kind),
                       Reason(err), detail.c_str(), where.c_str(),
                       static_cast<unsigned long long>(left_out));
  return true;
}

}  // namespace vt4::cache
