/*
 * Admits up to per_second_ lines in a window, which restarts at the first call a second or more
 * after it opened.
 */
#include "tools/vt4http/log_limiter.h"

namespace vt4::tools::vt4http {

bool CLogLimiter::Admit(Clock::time_point now, uint64_t* held_back) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - second_ >= std::chrono::seconds(1)) {
    second_ = now;
    written_ = 0;
  }
  if (written_ >= per_second_) {
    ++held_back_;
    return false;
  }
  ++written_;
  *held_back = held_back_;
  held_back_ = 0;
  return true;
}

}  // namespace vt4::tools::vt4http
