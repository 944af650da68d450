// A deadline for the head of a connection's first request. libmicrohttpd's time-out counts
// from the last byte received, so a client that trickles a byte now and then would hold its
// connection (and its thread) for ever; this closes the socket of any connection whose head
// has not arrived in time. The socket is only shut down, never closed: libmicrohttpd sees the
// end of the stream and closes the connection itself.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vt4::tools::vt4http {

class CHeadDeadline {
 public:
  CHeadDeadline() = default;
  ~CHeadDeadline();  // Stop
  CHeadDeadline(const CHeadDeadline&) = delete;
  CHeadDeadline& operator=(const CHeadDeadline&) = delete;

  // 0 seconds: no deadline (Arm does nothing).
  void Start(unsigned seconds);
  void Stop();

  // |key| names a connection whose socket is |fd|; Disarm must come before the descriptor is
  // closed (the library's "connection closed" notice comes first).
  void Arm(const void* key, int fd);
  void Disarm(const void* key);
  size_t Armed() const;
  // Connections shut down for a late head, since Start.
  uint64_t Expired() const { return expired_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd;
    Clock::time_point due;
  };
  void Watch();

  Clock::duration limit_{};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<const void*, Entry> entries_;
  std::atomic<uint64_t> expired_{0};
  std::thread watcher_;
};

}  // namespace vt4::tools::vt4http
