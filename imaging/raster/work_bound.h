// What one request may spend on processing: the pixels of the bitmaps it makes (counted while
// they live) and its processing time. The request's handler owns the bound and hands it to the
// pipeline through the run context; while an operation runs, the pipeline makes it the worker
// thread's current bound, so CBitmap::Create charges it and the long loops can ask whether the
// time is up. A thread without a current bound is not limited (tools, tests, decoding the
// request's own source).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vt4::imaging {

// The pixels charged to one request. Shared with the bitmaps charged to it, so a bitmap that
// outlives its request still has somewhere to give its pixels back.
class CPixelLedger {
 public:
  explicit CPixelLedger(int64_t limit) : limit_(limit) {}
  // False, and nothing charged, when |pixels| more would pass the limit (<= 0: no limit).
  bool Charge(int64_t pixels) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (limit_ > 0 && used + pixels > limit_) {
        refused_.store(true, std::memory_order_relaxed);
        return false;
      }
    } while (!used_.compare_exchange_weak(used, used + pixels, std::memory_order_relaxed));
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (used + pixels > peak &&
           !peak_.compare_exchange_weak(peak, used + pixels, std::memory_order_relaxed)) {
    }
    return true;
  }
  void Refund(int64_t pixels) { used_.fetch_sub(pixels, std::memory_order_relaxed); }
  int64_t Limit() const { return limit_; }
  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  bool Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0}, peak_{0};
  std::atomic<bool> refused_{false};
};

class CWorkBound {
 public:
  using Clock = std::chrono::steady_clock;

  // |max_pixels| <= 0: no pixel limit; |max_milliseconds| <= 0: no time limit. The time runs
  // from construction.
  CWorkBound(int64_t max_pixels, int64_t max_milliseconds)
      : pixels_(std::make_shared<CPixelLedger>(max_pixels)),
        timed_(max_milliseconds > 0),
        deadline_(Clock::now() + std::chrono::milliseconds(timed_ ? max_milliseconds : 0)) {}
  CWorkBound(const CWorkBound&) = delete;
  CWorkBound& operator=(const CWorkBound&) = delete;

  bool Charge(int64_t pixels) { return pixels_->Charge(pixels); }
  const std::shared_ptr<CPixelLedger>& Ledger() const { return pixels_; }

  // True once the time limit has passed; stays true.
  bool Expired() {
    if (expired_) return true;
    if (timed_ && Clock::now() >= deadline_) expired_ = true;
    return expired_;
  }

  enum class Stop { kNone, kPixels, kTime };
  // Why work was refused so far (pixels first: a refused bitmap is the nearer cause).
  Stop Stopped() const {
    if (pixels_->Refused()) return Stop::kPixels;
    return expired_ ? Stop::kTime : Stop::kNone;
  }

  // The bound of the request this thread works for, or null.
  static CWorkBound* Current() { return current_; }

  // Makes |bound| (may be null) the thread's current bound until the scope ends.
  class CScope {
   public:
    explicit CScope(CWorkBound* bound) : saved_(current_) { current_ = bound; }
    ~CScope() { current_ = saved_; }
    CScope(const CScope&) = delete;
    CScope& operator=(const CScope&) = delete;

   private:
    CWorkBound* saved_;
  };

 private:
  std::shared_ptr<CPixelLedger> pixels_;
  const bool timed_;
  const Clock::time_point deadline_;
  bool expired_ = false;  // one request, one thread
  static inline thread_local CWorkBound* current_ = nullptr;
};

// For the long loops of the operations: true when the current request's time is up, and the
// operation should stop (answering ImageStatus::Aborted).
inline bool WorkExpired() {
  CWorkBound* bound = CWorkBound::Current();
  return bound && bound->Expired();
}

}  // namespace vt4::imaging
