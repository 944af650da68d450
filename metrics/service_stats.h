// The service's counters since start, in one place: requests and replies by command and code,
// the result cache, decode/process/encode times, connections, workers busy, bytes and
// captures. Every bump is one relaxed atomic add; the STATS command renders them.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/histogram.h"

namespace vt4::metrics {

enum class Command : int { kGet, kExec, kStats, kOther, kCount };
enum class Phase : int { kDecode, kProcess, kEncode, kCount };

// What the counters cannot know, filled in when rendering.
struct ServiceGauges {
  uint64_t cache_entries = 0, cache_bytes = 0;
  int workers = 0;
  uint64_t resident_bytes = 0;
};

class CServiceStats {
 public:
  // Return codes 0..kMaxCode are counted one by one, the rest together as "other".
  static constexpr int kMaxCode = 255;

  static Command CommandOf(std::u16string_view name);

  void Request(Command c, uint64_t bytes_received);
  void Reply(Command c, int32_t code, uint64_t bytes_sent);
  void CacheHit() { Bump(cache_hits_); }
  void CacheMiss() { Bump(cache_misses_); }
  void Evicted(uint64_t entries, uint64_t bytes);
  void ConnectionOpened() { Bump(connections_opened_); }
  void ConnectionClosed() { Bump(connections_closed_); }
  void WorkStarted() { Bump(work_started_); }
  void WorkEnded() { Bump(work_ended_); }
  void Capture(bool ok) { Bump(ok ? captures_ : capture_failures_); }
  void Observe(Phase p, uint64_t microseconds) { phases_[int(p)].Observe(microseconds); }

  uint64_t Requests(Command c) const { return Load(requests_[int(c)]); }

  // The Prometheus text form of every counter (vintor4_... families).
  std::string Render(const ServiceGauges& gauges) const;

 private:
  static void Bump(std::atomic<uint64_t>& a, uint64_t n = 1) {
    a.fetch_add(n, std::memory_order_relaxed);
  }
  static uint64_t Load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

  static constexpr int kCommands = int(Command::kCount);
  std::array<std::atomic<uint64_t>, kCommands> requests_{};
  std::array<std::array<std::atomic<uint64_t>, kMaxCode + 2>, kCommands> replies_{};
  std::atomic<uint64_t> received_{0}, sent_{0};
  std::atomic<uint64_t> cache_hits_{0}, cache_misses_{0}, evicted_entries_{0}, evicted_bytes_{0};
  std::atomic<uint64_t> connections_opened_{0}, connections_closed_{0};
  std::atomic<uint64_t> work_started_{0}, work_ended_{0};
  std::atomic<uint64_t> captures_{0}, capture_failures_{0};
  std::array<CHistogram, int(Phase::kCount)> phases_;
};

// Times one phase: observes the microseconds from construction to destruction (nothing
// when |stats| is null).
class CPhaseTimer {
 public:
  CPhaseTimer(CServiceStats* stats, Phase phase);
  ~CPhaseTimer();
  CPhaseTimer(const CPhaseTimer&) = delete;
  CPhaseTimer& operator=(const CPhaseTimer&) = delete;

 private:
  CServiceStats* stats_;
  Phase phase_;
  int64_t start_ns_;
};

// Resident memory of this process in bytes (from /proc/self/statm), 0 when unknown.
uint64_t ResidentBytes();

}  // namespace vt4::metrics
