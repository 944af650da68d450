// The pixels that concurrent requests hold at once. Before a request decodes its source it
// reserves what it will hold at full size (twice the decoded source: the source and one
// working copy or result of its size) and keeps the reservation until it ends. A request that
// finds too little room queues, first come first served, for a bounded time, then is refused;
// one whose reservation alone passes the bound runs when nothing else is in flight.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace vt4::handlers {

class CPixelsInFlight {
 public:
  using Clock = std::chrono::steady_clock;

  CPixelsInFlight() = default;
  CPixelsInFlight(const CPixelsInFlight&) = delete;
  CPixelsInFlight& operator=(const CPixelsInFlight&) = delete;

  class CReservation {
   public:
    CReservation() = default;
    CReservation(CReservation&& other) noexcept;
    CReservation& operator=(CReservation&& other) noexcept;
    ~CReservation() { Release(); }
    int64_t Pixels() const { return pixels_; }
    void Release();

   private:
    friend class CPixelsInFlight;
    CPixelsInFlight* owner_ = nullptr;
    int64_t pixels_ = 0;
  };

  // Reserves |pixels| under |limit| (<= 0: no bound, nothing is counted), waiting until
  // |deadline| for room. False when the deadline passed first; |*out| then holds nothing.
  bool Reserve(int64_t pixels, int64_t limit, Clock::time_point deadline, CReservation* out);

  int64_t InFlight() const;
  int Queued() const;

 private:
  void Give(int64_t pixels);

  mutable std::mutex lock_;
  std::condition_variable freed_;
  int64_t in_flight_ = 0;
  uint64_t next_id_ = 0;
  std::list<uint64_t> queue_;  // waiting requests in arrival order; only the first may enter
};

}  // namespace vt4::handlers
