#include "tools/vt4http/exchange_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

using vt4::tools::vt4http::CExchangeWorkers;

// Every job taken runs, also those still queued when Stop comes: each of them resumes a
// suspended connection, which must never be left behind. After Stop the caller runs its own.
TEST(ExchangeWorkers, StopRunsWhatWasQueuedAndRefusesTheRest) {
  CExchangeWorkers workers;
  workers.Start(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  std::function<void()> blocker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ++ran;
  };
  ASSERT_TRUE(workers.Submit(blocker));
  for (int i = 0; i < 10; ++i) {
    std::function<void()> job = [&] { ++ran; };
    ASSERT_TRUE(workers.Submit(job));
  }
  EXPECT_GE(workers.Queued(), 10u);  // the one thread is held by the first
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  workers.Stop();
  EXPECT_EQ(ran, 11);
  EXPECT_EQ(workers.Queued(), 0u);

  std::function<void()> late = [&] { ++ran; };
  EXPECT_FALSE(workers.Submit(late));
  ASSERT_TRUE(late) << "a refused job stays with the caller";
  late();
  EXPECT_EQ(ran, 12);
}

}  // namespace
