#include "tools/vt4http/log_limiter.h"

#include <gtest/gtest.h>

namespace {

using vt4::tools::vt4http::CLogLimiter;

// A flood gets its first lines out each second; the count of the rest comes with the next
// line written, and only once.
TEST(LogLimiter, WritesAFewLinesASecondAndCountsTheRest) {
  CLogLimiter limiter(3);
  const CLogLimiter::Clock::time_point t0 = CLogLimiter::Clock::now();
  uint64_t held = 99;
  int written = 0;
  for (int i = 0; i < 1000; ++i)
    if (limiter.Admit(t0 + std::chrono::microseconds(i), &held)) {
      ++written;
      EXPECT_EQ(held, 0u);
    }
  EXPECT_EQ(written, 3);
  ASSERT_TRUE(limiter.Admit(t0 + std::chrono::milliseconds(1500), &held));
  EXPECT_EQ(held, 997u);
  ASSERT_TRUE(limiter.Admit(t0 + std::chrono::milliseconds(1501), &held));
  EXPECT_EQ(held, 0u);
}

}  // namespace
