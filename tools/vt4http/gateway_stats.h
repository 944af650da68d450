// vt4http's own counters, for the gateway section of /metrics: answers by outcome and status,
// the time the front end's mapping step took (the service's exchange), connections open.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "isapi/result_memo.h"
#include "metrics/histogram.h"

namespace vt4::tools::vt4http {

enum class Outcome : int {
  kProcessed,  // a result of the service
  kOriginal,   // the file as it is (no query, refused, or the service down)
  kMissing,    // 404
  kRefused,    // 400: a target that could leave the root
  kMethod,     // 405
  kMetrics,
  kHealth,
  kCount
};

class CGatewayStats {
 public:
  void Answered(Outcome outcome, unsigned status);
  void MappingTime(uint64_t microseconds) { mapping_.Observe(microseconds); }
  // The vt4http_... families; |head_timeouts| counts connections closed for a late request
  // head; |service_up| says whether the service answered STATS just now; |memo| is the
  // filter's result memo.
  std::string Render(uint64_t connections_open, uint64_t head_timeouts, bool service_up,
                     const isapi::CResultMemo::Counts& memo) const;

 private:
  static constexpr unsigned kMinStatus = 100, kMaxStatus = 599;
  std::array<std::atomic<uint64_t>, int(Outcome::kCount)> outcomes_{};
  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 1> statuses_{};
  metrics::CHistogram mapping_;
};

}  // namespace vt4::tools::vt4http
