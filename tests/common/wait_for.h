// Waiting for a condition in a test, bounded so that a fault fails the test instead of hanging.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vt4::test {

inline bool WaitFor(const std::function<bool()>& done, int limit_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vt4::test
