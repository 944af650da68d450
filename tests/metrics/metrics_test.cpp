/*
 * Feeds known observations to the histogram and the service counters, renders them as Prometheus
 * text and looks for exact lines in it. Times go in as whole microseconds and come out as seconds.
 * The counters are filled from several threads, which are joined before the totals are read.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/prometheus_text.h"
#include "metrics/service_stats.h"

namespace {

// The newline in the search pins the end of the line, so an expected count of 4 does not match 40.
// The start is not pinned.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, HistogramBucketsAreCumulativeAndAgreeWithTheCount) {
  vt4::metrics::CHistogram h;
  // The bounds are inclusive: 100 and 500 both fall under 0.0005 s, 501 first appears under 0.001
  // and 20000 under 0.025. The last value, 20 s, exceeds the bound of 10 and shows only in +Inf.
  // The sum is 20021101 microseconds.
  for (uint64_t us : {100, 500, 501, 20000, 20000000}) h.Observe(us);
  std::string out;
  h.Render("x_seconds", "phase=\"decode\"", &out);
  EXPECT_TRUE(Has(out, "x_seconds_bucket{phase=\"decode\",le=\"0.0005\"} 2")) << out;
  EXPECT_TRUE(Has(out, "x_seconds_bucket{phase=\"decode\",le=\"0.001\"} 3"));
  EXPECT_TRUE(Has(out, "x_seconds_bucket{phase=\"decode\",le=\"0.025\"} 4"));
  EXPECT_TRUE(Has(out, "x_seconds_bucket{phase=\"decode\",le=\"10\"} 4"));
  EXPECT_TRUE(Has(out, "x_seconds_bucket{phase=\"decode\",le=\"+Inf\"} 5"));
  EXPECT_TRUE(Has(out, "x_seconds_count{phase=\"decode\"} 5"));
  EXPECT_TRUE(Has(out, "x_seconds_sum{phase=\"decode\"} 20.021101"));
}

TEST(Metrics, TextForms) {
  EXPECT_EQ(vt4::metrics::FormatSeconds(0), "0");
  EXPECT_EQ(vt4::metrics::FormatSeconds(1500), "0.0015");
  EXPECT_EQ(vt4::metrics::FormatSeconds(2000000), "2");
  EXPECT_EQ(vt4::metrics::LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Metrics, ServiceCountersByCommandAndCode) {
  vt4::metrics::CServiceStats s;
  using vt4::metrics::Command;
  // Command names are matched with their case, so Get is counted as other.
  EXPECT_EQ(vt4::metrics::CServiceStats::CommandOf(u"GET"), Command::kGet);
  EXPECT_EQ(vt4::metrics::CServiceStats::CommandOf(u"Get"), Command::kOther);
  // Several threads at once: relaxed adds lose nothing.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        s.Request(Command::kGet, 10);
        // Odd and even rounds split each thread's 1000 replies evenly, giving 4 * 500 = 2000 per
        // code.
        s.Reply(Command::kGet, i % 2 ? 0 : 102, 20);
      }
    });
  for (auto& t : threads) t.join();
  s.Reply(Command::kOther, 100, 12);
  s.Reply(Command::kExec, 7000, 12);  // beyond the counted codes
  s.Reply(Command::kExec, -1, 0);     // no reply at all
  const std::string out = s.Render({});
  EXPECT_TRUE(Has(out, "vintor4_requests_total{command=\"GET\"} 4000")) << out;
  EXPECT_TRUE(Has(out, "vintor4_replies_total{command=\"GET\",code=\"0\"} 2000"));
  EXPECT_TRUE(Has(out, "vintor4_replies_total{command=\"GET\",code=\"102\"} 2000"));
  EXPECT_TRUE(Has(out, "vintor4_replies_total{command=\"other\",code=\"100\"} 1"));
  EXPECT_TRUE(Has(out, "vintor4_replies_total{command=\"EXEC\",code=\"other\"} 2"));
  EXPECT_TRUE(Has(out, "vintor4_received_bytes_total 40000"));
  // 4000 replies of 20 bytes plus two of 12; the one with code -1 adds nothing.
  EXPECT_TRUE(Has(out, "vintor4_sent_bytes_total 80024"));
  EXPECT_TRUE(Has(out, "# TYPE vintor4_phase_seconds histogram"));
  EXPECT_GT(vt4::metrics::ResidentBytes(), 0u);
}

}  // namespace
