/*
 * Counts each duration in exactly one bucket and adds the buckets up only when rendering. A bump
 * is therefore three independent relaxed adds without a lock, and a reader may see the sum and the
 * buckets at slightly different moments.
 */
#include "metrics/histogram.h"

#include "metrics/prometheus_text.h"

namespace vt4::metrics {

void CHistogram::Observe(uint64_t us) {
  // A bound belongs to its own bucket: 1000 stops at index 1, 1001 goes on to index 2. Above the
  // last bound i ends on the extra +Inf slot.
  size_t i = 0;
  while (i < kBoundsUs.size() && us > kBoundsUs[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(us, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void CHistogram::Render(const std::string& name, const std::string& labels,
                        std::string* out) const {
  const std::string sep = labels.empty() ? "" : labels + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBoundsUs.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBoundsUs.size() ? FormatSeconds(kBoundsUs[i]) : std::string("+Inf");
    AppendSample(out, name + "_bucket", sep + "le=\"" + le + "\"", cumulative);
  }
  // The count is the +Inf bucket, so that the two agree even while writers run.
  AppendSample(out, name + "_sum", labels, FormatSeconds(sum_us_.load(std::memory_order_relaxed)));
  AppendSample(out, name + "_count", labels, cumulative);
}

}  // namespace vt4::metrics
