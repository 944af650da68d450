/*
 * Checks that a manual-reset event stays set until Reset, while an auto-reset one is used up by
 * the first successful wait.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vt4::platform;

TEST(Event, ManualResetReleasesEveryWaiterUntilReset) {
  CEvent e(true, false);
  EXPECT_FALSE(e.Wait(0));
  std::thread t([&] { e.Set(); });
  // Passes whichever thread runs first, since a set event stays set.
  EXPECT_TRUE(e.Wait(5000));
  t.join();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.IsSet());
}

TEST(Event, AutoResetIsConsumedOnce) {
  CEvent e(false, false);
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, WaitAnyReportsWhichFired) {
  CEvent a, b;
  // The result is an index into the list, or -1 on time-out.
  EXPECT_EQ(WaitAnyReadable({a.fd(), b.fd()}, 0), -1);
  b.Set();
  EXPECT_EQ(WaitAnyReadable({a.fd(), b.fd()}, 1000), 1);
}
