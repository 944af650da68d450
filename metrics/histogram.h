// A latency histogram with fixed buckets, bumped with relaxed atomics from any thread: cheap
// enough for every request, and read without stopping the writers (a reading may be a few
// observations behind, never torn per counter).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace vt4::metrics {

class CHistogram {
 public:
  // Upper bounds in microseconds: 0.5 ms to 10 s, then +Inf.
  static constexpr std::array<uint64_t, 14> kBoundsUs = {500,     1000,    2500,    5000,    10000,
                                                         25000,   50000,   100000,  250000,  500000,
                                                         1000000, 2500000, 5000000, 10000000};

  void Observe(uint64_t microseconds);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

  // The Prometheus lines of one series: cumulative _bucket lines, _sum (seconds) and _count.
  // |labels| is empty or `name="value"` pairs without braces.
  void Render(const std::string& name, const std::string& labels, std::string* out) const;

 private:
  std::array<std::atomic<uint64_t>, kBoundsUs.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_us_{0}, count_{0};
};

}  // namespace vt4::metrics
