// A bound on the server library's messages: under a flood of refused connections it writes a
// line for each, which would fill the log. A few lines a second go out; the rest are counted
// and the count is written with the next line that goes out.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vt4::tools::vt4http {

class CLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CLogLimiter(unsigned per_second = 20) : per_second_(per_second) {}

  // True when a line may be written at |now|; |*held_back| is then the number of lines refused
  // since the last one written (0 mostly).
  bool Admit(Clock::time_point now, uint64_t* held_back);

 private:
  const unsigned per_second_;
  std::mutex mutex_;
  Clock::time_point second_{};
  unsigned written_ = 0;
  uint64_t held_back_ = 0;
};

}  // namespace vt4::tools::vt4http
