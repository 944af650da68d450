// Locks the compiler can check. Clang's -Wthread-safety reads the annotations below and
// reports a guarded member touched without its lock, a lock taken twice or never released;
// other compilers see plain std::mutex wrappers.
//
//   Mutex lock_;
//   int count_ VT4_GUARDED_BY(lock_);
//   void Bump() VT4_EXCLUDES(lock_) { MutexLock hold(lock_); ++count_; }
//
// Waiting: CondVar waits on a held Mutex. Write the loop out (while (!ready_) cv.Wait(lock_);)
// so that the analysis sees every read; a predicate lambda must carry VT4_REQUIRES itself.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VT4_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT4_THREAD_ANNOTATION(x)
#endif

#define VT4_CAPABILITY(x) VT4_THREAD_ANNOTATION(capability(x))
#define VT4_SCOPED_CAPABILITY VT4_THREAD_ANNOTATION(scoped_lockable)
#define VT4_GUARDED_BY(x) VT4_THREAD_ANNOTATION(guarded_by(x))
#define VT4_PT_GUARDED_BY(x) VT4_THREAD_ANNOTATION(pt_guarded_by(x))
#define VT4_ACQUIRED_BEFORE(...) VT4_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VT4_ACQUIRED_AFTER(...) VT4_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VT4_REQUIRES(...) VT4_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT4_REQUIRES_SHARED(...) VT4_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VT4_ACQUIRE(...) VT4_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT4_ACQUIRE_SHARED(...) VT4_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VT4_RELEASE(...) VT4_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VT4_RELEASE_SHARED(...) VT4_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VT4_RELEASE_GENERIC(...) VT4_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VT4_TRY_ACQUIRE(...) VT4_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VT4_EXCLUDES(...) VT4_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VT4_ASSERT_CAPABILITY(x) VT4_THREAD_ANNOTATION(assert_capability(x))
#define VT4_RETURN_CAPABILITY(x) VT4_THREAD_ANNOTATION(lock_returned(x))
#define VT4_NO_THREAD_SAFETY_ANALYSIS VT4_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vt4::platform {

class CondVar;

class VT4_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VT4_ACQUIRE() { mu_.lock(); }
  void Unlock() VT4_RELEASE() { mu_.unlock(); }
  bool TryLock() VT4_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot follow (a callback run under it).
  void AssertHeld() const VT4_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader/writer lock: many readers or one writer.
class VT4_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() VT4_ACQUIRE() { mu_.lock(); }
  void Unlock() VT4_RELEASE() { mu_.unlock(); }
  void LockShared() VT4_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VT4_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock/Lock let a caller drop it around slow work (file
// output) and take it back; the destructor releases only what is still held.
class VT4_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VT4_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VT4_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VT4_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VT4_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class VT4_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VT4_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() VT4_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class VT4_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VT4_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VT4_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over Mutex. Every wait returns with the lock held again; wake-ups may
// be spurious, so callers wait in a loop on their own condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) VT4_REQUIRES(mu) {
    std::unique_lock<std::mutex> adopt(mu.mu_, std::adopt_lock);
    cv_.wait(adopt);
    adopt.release();
  }
  // False when |deadline| passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      VT4_REQUIRES(mu) {
    std::unique_lock<std::mutex> adopt(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(adopt, deadline) == std::cv_status::no_timeout;
    adopt.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) VT4_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  // Waits until |ready()| holds; false when |deadline| passed first. |ready| runs under the
  // lock: annotate the lambda VT4_REQUIRES(mu) so that its reads are checked.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred ready)
      VT4_REQUIRES(mu) VT4_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!WaitUntil(mu, deadline)) return ready();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred ready)
      VT4_REQUIRES(mu) VT4_NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, ready);
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred ready) VT4_REQUIRES(mu) VT4_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) Wait(mu);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vt4::platform
