// One render per key: waiters get the leader's outcome, success or error, and never wait past
// the leader's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include "cache/render_gate.h"

using vt4::cache::CRenderGate;

namespace {

using namespace std::chrono_literals;

struct WaiterResult {
  bool leads = false, timed_out = false;
  int32_t code = -1;
  std::u16string path;
};

// Starts |n| waiters on |key| once the leader holds it, and lets the leader finish with
// |finish| after they have all entered.
std::vector<WaiterResult> RunWaiters(CRenderGate& gate, CRenderGate::CTicket& leader, int n,
                                     const std::function<void()>& finish) {
  std::vector<WaiterResult> results(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      CRenderGate::CTicket t = gate.Enter("k", CRenderGate::Clock::now() + 10s);
      results[i] = {t.Leads(), t.TimedOut(), t.Result().code, t.Result().path};
    });
  while (gate.Waiting("k") < n) std::this_thread::sleep_for(1ms);
  finish();
  for (auto& t : threads) t.join();
  (void)leader;
  return results;
}

TEST(RenderGate, WaitersGetTheLeadersOutcome) {
  struct Case {
    const char* what;
    int32_t code;
    std::u16string path;
  } cases[] = {
      {"a result", 0, u"/cache/cache0001/x.jpg"},
      {"an error", 213, u""},
  };
  for (const Case& c : cases) {
    CRenderGate gate;
    CRenderGate::CTicket leader = gate.Enter("k", CRenderGate::Clock::now() + 10s);
    ASSERT_TRUE(leader.Leads()) << c.what;
    auto results = RunWaiters(gate, leader, 15, [&] { leader.Finish(c.code, c.path); });
    for (const WaiterResult& r : results) {
      EXPECT_FALSE(r.leads) << c.what;
      EXPECT_FALSE(r.timed_out) << c.what;
      EXPECT_EQ(r.code, c.code) << c.what;
      EXPECT_EQ(r.path, c.path) << c.what;
    }
    // Finished, the key is free: the next request leads a render of its own.
    EXPECT_EQ(gate.InFlight(), 0u);
    EXPECT_TRUE(gate.Enter("k", std::nullopt).Leads()) << c.what;
  }
}

TEST(RenderGate, LeaderThatLeavesWithoutOutcomeReleasesItsWaiters) {
  CRenderGate gate;
  auto leader = std::make_unique<CRenderGate::CTicket>(gate.Enter("k", std::nullopt));
  auto results = RunWaiters(gate, *leader, 3, [&] { leader.reset(); });
  for (const WaiterResult& r : results) EXPECT_EQ(r.code, 201);
}

TEST(RenderGate, WaitersStopAtTheLeadersDeadlineAndOtherKeysDoNotWait) {
  CRenderGate gate;
  const auto start = CRenderGate::Clock::now();
  CRenderGate::CTicket leader = gate.Enter("slow", start + 200ms);
  ASSERT_TRUE(leader.Leads());
  // Another key leads at once.
  EXPECT_TRUE(gate.Enter("other", std::nullopt).Leads());
  // The waiter's own (later) deadline does not count: the leader's does.
  CRenderGate::CTicket waiter = gate.Enter("slow", start + 60s);
  EXPECT_FALSE(waiter.Leads());
  EXPECT_TRUE(waiter.TimedOut());
  EXPECT_GE(CRenderGate::Clock::now() - start, 200ms);
  EXPECT_LT(CRenderGate::Clock::now() - start, 10s);
  leader.Finish(0, u"/late.jpg");
}

}  // namespace
