/*
 * Checks the lock wrappers: scoped locks that can be released and re-taken early, condition
 * variables with and without a time limit, and a shared lock for many readers or one writer.
 * Counter pairs a guarded value with its condition variable, and its value is read and changed
 * only with the lock held.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vt4::platform;

namespace {

struct Counter {
  Mutex lock;
  CondVar changed;
  int value VT4_GUARDED_BY(lock) = 0;
};

// True when no one holds |mu|.
bool IsFree(Mutex& mu) {
  // Probes without blocking. The calling thread must not hold the lock itself.
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

}  // namespace

TEST(Mutex, LockDroppedMidScopeIsTakenBackAndReleasedOnce) {
  Mutex mu;
  {
    MutexLock hold(mu);
    hold.Unlock();
    EXPECT_TRUE(IsFree(mu));  // really released
    hold.Lock();
  }
  EXPECT_TRUE(IsFree(mu));  // the destructor released the re-taken lock
  {
    MutexLock hold(mu);
    hold.Unlock();
  }  // the destructor must not release again
  EXPECT_TRUE(IsFree(mu));
}

TEST(CondVar, WaiterSeesTheChangeItWasNotifiedOf) {
  Counter c;
  std::thread writer([&] {
    MutexLock hold(c.lock);
    c.value = 7;
    c.changed.NotifyAll();
  });
  {
    // If the writer has already run, value is 7 and the loop never waits, so an early notification
    // does no harm. The loop also covers wake-ups without a change.
    MutexLock hold(c.lock);
    while (c.value == 0) c.changed.Wait(c.lock);
    EXPECT_EQ(c.value, 7);
  }
  writer.join();
}

TEST(CondVar, TimedWaitsReportTheTimeOutAndKeepTheLock) {
  Counter c;
  MutexLock hold(c.lock);
  EXPECT_FALSE(c.changed.WaitFor(c.lock, std::chrono::milliseconds(1)));
  EXPECT_FALSE(c.changed.WaitFor(c.lock, std::chrono::milliseconds(1),
                                 [&]() VT4_REQUIRES(c.lock) { return c.value > 0; }));
  c.value = 1;  // still held: a second locker would block here
  // The condition already holds, so this returns at once despite the hour.
  EXPECT_TRUE(c.changed.WaitFor(c.lock, std::chrono::hours(1),
                                [&]() VT4_REQUIRES(c.lock) { return c.value > 0; }));
}

TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mu;
  std::atomic<bool> second_reader_in{false};
  {
    ReaderLock first(mu);
    std::thread t([&] {
      ReaderLock second(mu);
      second_reader_in = true;
    });
    t.join();  // would never return if readers excluded each other
  }
  EXPECT_TRUE(second_reader_in);

  std::atomic<bool> reader_in{false};
  // Declared outside the block so that it is joined after the writer lock is gone; joining inside
  // would wait forever for a reader that cannot enter.
  std::thread reader;
  {
    WriterLock writer(mu);
    reader = std::thread([&] {
      ReaderLock r(mu);
      reader_in = true;
    });
    // Gives the reader time to reach the lock and be held there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(reader_in);
  }
  reader.join();
  EXPECT_TRUE(reader_in);
}
