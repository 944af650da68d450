/*
 * Counts answers in atomics and renders them as Prometheus text. An answer bumps its outcome
 * counter and, when in range, its status counter, by relaxed adds that need no lock. Rendering
 * reads these counters and the mapping histogram into one string, together with the figures the
 * caller passes in.
 */
#include "tools/vt4http/gateway_stats.h"

#include "metrics/prometheus_text.h"
#include "metrics/service_stats.h"

namespace vt4::tools::vt4http {

using metrics::AppendFamily;
using metrics::AppendSample;
using metrics::ResidentBytes;

namespace {
// Indexed by int(Outcome), so the order must follow the enum: index 3 is kRefused, "refused". A
// new outcome needs a name here too, or Render's loop up to kCount would read past the end.
constexpr const char* kOutcomeNames[] = {"processed", "original", "missing", "refused",
                                         "method",    "metrics",  "health"};
}

void CGatewayStats::Answered(Outcome outcome, unsigned status) {
  outcomes_[int(outcome)].fetch_add(1, std::memory_order_relaxed);
  // Slot 0 stands for status 100, so 404 lands in slot 304. A status outside 100 to 599 is counted
  // by outcome only.
  if (status >= kMinStatus && status <= kMaxStatus)
    statuses_[status - kMinStatus].fetch_add(1, std::memory_order_relaxed);
}

// The counters are loaded one by one, not as a snapshot: an answer counted meanwhile may show in
// one family and not in the other.
std::string CGatewayStats::Render(uint64_t connections_open, uint64_t head_timeouts,
                                  bool service_up, const isapi::CResultMemo::Counts& memo) const {
  using namespace metrics;
  std::string out;
  AppendFamily(&out, "vt4http_requests_total", "counter", "Answers of the gateway, by outcome.");
  for (int i = 0; i < int(Outcome::kCount); ++i)
    AppendSample(&out, "vt4http_requests_total",
                 std::string("outcome=\"") + kOutcomeNames[i] + "\"",
                 outcomes_[i].load(std::memory_order_relaxed));
  AppendFamily(&out, "vt4http_responses_total", "counter", "Answers of the gateway, by status.");
  for (unsigned s = kMinStatus; s <= kMaxStatus; ++s) {
    // Loaded once, so the zero test and the printed value agree; a status not yet answered gets no
    // line.
    const uint64_t n = statuses_[s - kMinStatus].load(std::memory_order_relaxed);
    if (n) AppendSample(&out, "vt4http_responses_total", "code=\"" + std::to_string(s) + "\"", n);
  }
  AppendFamily(&out, "vt4http_mapping_seconds", "histogram",
               "Time of the front end's mapping step, the service's exchange included.");
  mapping_.Render("vt4http_mapping_seconds", "", &out);
  AppendFamily(&out, "vt4http_result_memo_lookups_total", "counter",
               "Lookups of the result memo (ResultMemoSeconds): answered without the service, "
               "or asked it.");
  AppendSample(&out, "vt4http_result_memo_lookups_total", "result=\"hit\"", memo.hits);
  AppendSample(&out, "vt4http_result_memo_lookups_total", "result=\"miss\"", memo.misses);
  AppendFamily(&out, "vt4http_connections_open", "gauge", "HTTP connections open.");
  AppendSample(&out, "vt4http_connections_open", "", connections_open);
  AppendFamily(&out, "vt4http_head_timeouts_total", "counter",
               "Connections closed because a request head came too slowly.");
  AppendSample(&out, "vt4http_head_timeouts_total", "", head_timeouts);
  AppendFamily(&out, "vt4http_service_up", "gauge", "1 when the service answered STATS.");
  AppendSample(&out, "vt4http_service_up", "", service_up ? 1 : 0);
  AppendFamily(&out, "vt4http_resident_memory_bytes", "gauge", "Resident memory of vt4http.");
  AppendSample(&out, "vt4http_resident_memory_bytes", "", ResidentBytes());
  return out;
}

}  // namespace vt4::tools::vt4http
