// STATS and /metrics: a fresh service and vt4http, a known set of requests, and the counters
// read back through prometheus_client's text parser (Debian's python3-prometheus-client).
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CGatewayProcess;
using vt4::test::CServiceProcess;
using vt4::test::Http;
using vt4::test::HttpReply;

namespace {

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// the service or a shell command reads it.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the command's standard output. A non-zero exit puts "FAILED" on a line before it, which
// keeps the output for the failure message; a pipe that cannot be opened gives an empty string.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out = "FAILED\n" + out;
  return out;
}

// The test framework builds a new fixture for each test, so each has its own service and gateway
// with counters at zero. The exact counts below depend on that.
class GatewayMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The picture and the ini must be in place before the service starts, and the service is up
    // before the gateway that forwards to it.
    home_ = service_.Home();
    ASSERT_TRUE(vt4::test::WritePicture(home_ + "/www/photos/a.jpg", 640, 480));
    WriteIni("127.0.0.1");
    ASSERT_TRUE(service_.Start()) << service_.ReadFile("console.log");
    ASSERT_TRUE(gateway_.Start(home_, home_ + "/www", {}, home_ + "/gateway.log"));
  }
  void WriteIni(const std::string& permit) {
    // The port is the one the service already has, so a rewrite during a test changes nothing but
    // AccessPermit. The three worker threads come back as vintor4_workers.
    WriteAll(service_.Path("vintor4.ini"),
             "[Server]\r\nPort=" + std::to_string(service_.Port()) + "\r\nAccessPermit=" + permit +
                 "\r\nWorkThreadCount=3\r\n[ImageProcessing]\r\nCommandTimeout=2\r\n");
  }
  // Every sample of /metrics by "name{labels}", through the Python parser; empty on failure.
  std::map<std::string, double> Scrape(std::string* types = nullptr) {
    HttpReply r = Http(gateway_.Port(), "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = home_ + "/metrics.txt";
    WriteAll(file, r.body);
    const std::string parsed = RunCapture(
        "/usr/bin/python3 " VT4_SOURCE_DIR "/tests/e2e/gateway_metrics.py < '" + file + "'");
    std::map<std::string, double> samples;
    // A fatal assertion cannot be used in a function that returns a value. Parsing goes on after a
    // failure, and the callers check for an empty map where they need samples.
    EXPECT_EQ(parsed.rfind("FAILED", 0), std::string::npos) << parsed << r.body;
    size_t start = 0;
    while (start < parsed.size()) {
      size_t end = parsed.find('\n', start);
      if (end == std::string::npos) end = parsed.size();
      const std::string line = parsed.substr(start, end - start);
      start = end + 1;
      // A parsed line reads kind|name{labels} value. The value follows the last space, since a
      // label may contain spaces: counter|vintor4_requests_total{command="GET"} 5 gives the key
      // vintor4_requests_total{command="GET"} and 5. Lines of another shape are skipped.
      const size_t bar = line.find('|'), space = line.rfind(' ');
      if (bar == std::string::npos || space == std::string::npos) continue;
      samples[line.substr(bar + 1, space - bar - 1)] = std::stod(line.substr(space + 1));
      if (types) *types += line.substr(0, bar) + " " + line.substr(bar + 1, space - bar - 1) + "\n";
    }
    return samples;
  }

  CServiceProcess service_;
  CGatewayProcess gateway_;
  std::string home_;
};

TEST_F(GatewayMetrics, CountersMatchTheRequestsSent) {
  const uint16_t port = gateway_.Port();
  for (int i = 0; i < 3; ++i)  // one miss, two hits
    EXPECT_EQ(Http(port, "GET", "/photos/a.jpg?cmd=thumb&w=100").status, 200);
  for (int i = 0; i < 2;
       ++i)  // refused by the service (103, no such named command): the original is served
    EXPECT_EQ(Http(port, "GET", "/photos/a.jpg?cmd=nosuchcommand").status, 200);
  EXPECT_EQ(Http(port, "GET", "/photos/a.jpg").status, 200);  // never reaches the service
  EXPECT_EQ(Http(port, "GET", "/photos/missing.jpg?cmd=thumb&w=1").status, 404);
  EXPECT_EQ(Http(port, "GET", "/photos/%2e%2e/x.jpg").status, 400);
  // One EXEC through the client library: a decode, one command line, an encode.
  vt4::protocol::ExecReply exec;
  // This goes straight to the service, so it adds to the vintor4 counters but to none of the
  // vt4http ones.
  ASSERT_EQ(service_.Exec(vt4::protocol::kSourceServerPath, home_ + "/www/photos/a.jpg",
                          u"cmd=gray\ncmd=encode&format=png", &exec, nullptr),
            0);
  std::string types;
  auto m = Scrape(&types);
  ASSERT_FALSE(m.empty());
  // The service sees 5 GETs: 3 thumbnails and 2 unknown commands. The gateway answers 200 six
  // times, 3 processed and 3 originals. Each phase ran twice, for the one cache miss and for the
  // EXEC, because hits and refused commands do no picture work.
  const std::map<std::string, double> want = {
      {"vintor4_requests_total{command=\"GET\"}", 5},
      {"vintor4_requests_total{command=\"STATS\"}", 1},
      {"vintor4_replies_total{code=\"0\",command=\"GET\"}", 3},
      {"vintor4_replies_total{code=\"103\",command=\"GET\"}", 2},
      {"vintor4_cache_hits_total", 2},
      {"vintor4_cache_misses_total", 1},
      {"vintor4_cache_entries", 1},
      {"vintor4_requests_total{command=\"EXEC\"}", 1},
      {"vintor4_replies_total{code=\"0\",command=\"EXEC\"}", 1},
      {"vintor4_phase_seconds_count{phase=\"decode\"}", 2},
      {"vintor4_phase_seconds_count{phase=\"encode\"}", 2},
      {"vintor4_phase_seconds_count{phase=\"process\"}", 2},
      {"vintor4_phase_seconds_bucket{le=\"+Inf\",phase=\"encode\"}", 2},
      {"vintor4_workers", 3},
      {"vt4http_requests_total{outcome=\"processed\"}", 3},
      {"vt4http_requests_total{outcome=\"original\"}", 3},
      {"vt4http_requests_total{outcome=\"missing\"}", 1},
      {"vt4http_requests_total{outcome=\"refused\"}", 1},
      {"vt4http_requests_total{outcome=\"metrics\"}", 0},
      {"vt4http_responses_total{code=\"200\"}", 6},
      {"vt4http_responses_total{code=\"404\"}", 1},
      {"vt4http_responses_total{code=\"400\"}", 1},
      {"vt4http_mapping_seconds_count", 6},  // every GET of a file that exists
      {"vt4http_service_up", 1},
  };
  for (const auto& [name, value] : want) {
    // Presence is checked first because m[name] would insert a missing sample as 0, and the
    // outcome "metrics" is expected to be 0.
    ASSERT_TRUE(m.count(name)) << name << "\n" << types;
    EXPECT_EQ(m[name], value) << name;
  }
  EXPECT_GT(m["vintor4_cache_bytes"], 0);
  EXPECT_GT(m["vintor4_received_bytes_total"], 0);
  EXPECT_GT(m["vintor4_sent_bytes_total"], 0);
  // The lower bounds also catch a wrong unit: 20 MB given in kilobytes would read 20480, far below
  // 1e6.
  EXPECT_GT(m["vintor4_resident_memory_bytes"], 1e6);
  EXPECT_GT(m["vt4http_resident_memory_bytes"], 1e5);
  EXPECT_LE(m["vintor4_connections_open"], 2);      // this STATS request, perhaps one closing
  EXPECT_EQ(m["vintor4_requests_in_progress"], 1);  // this STATS request
  EXPECT_NE(types.find("histogram vintor4_phase_seconds_bucket"), std::string::npos) << types;
  EXPECT_NE(types.find("counter vintor4_requests_total"), std::string::npos);
  EXPECT_NE(types.find("gauge vt4http_connections_open"), std::string::npos);

  // A second scrape counts the first.
  auto again = Scrape();
  // STATS counts the request being answered, so it is 2 here. The gateway counts a scrape after
  // its text is made, so it shows 1, and 0 in the first scrape.
  EXPECT_EQ(again["vintor4_requests_total{command=\"STATS\"}"], 2);
  EXPECT_EQ(again["vt4http_requests_total{outcome=\"metrics\"}"], 1);

  // vt4req stats, for a person.
  const std::string text = RunCapture(std::string(VT4_BINARY_DIR) + "/tools/vt4req --port " +
                                      std::to_string(service_.Port()) + " stats");
  EXPECT_NE(text.find("vintor4_cache_hits_total"), std::string::npos) << text;
  EXPECT_EQ(text.find("# HELP"), std::string::npos);
}

TEST_F(GatewayMetrics, HealthFollowsTheServiceAndRefusedAddressesGetNoStats) {
  const uint16_t port = gateway_.Port();
  EXPECT_EQ(Http(port, "GET", "/healthz").status, 200);
  // AccessPermit no longer admits loopback: STATS is refused like every other request.
  WriteIni("10.1.2.3");
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = Http(port, "GET", "/healthz").status == 503;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  // The gateway still answers /metrics with its own samples, and Scrape checks for that 200. Just
  // the service's part is left out.
  auto m = Scrape();
  EXPECT_EQ(m["vt4http_service_up"], 0);
  EXPECT_EQ(m.count("vintor4_requests_total{command=\"STATS\"}"), 0u)
      << "served to a refused address";
  const std::string text = RunCapture(std::string(VT4_BINARY_DIR) + "/tools/vt4req --port " +
                                      std::to_string(service_.Port()) + " stats");
  EXPECT_EQ(text.find("vintor4_"), std::string::npos) << text;
  // Admitting loopback again shows that the 503 came from the permit and not from a dead service.
  // It also makes the 503 after Stop meaningful.
  WriteIni("127.0.0.1");
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = Http(port, "GET", "/healthz").status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back);
  service_.Stop();
  EXPECT_EQ(Http(port, "GET", "/healthz").status, 503);
  EXPECT_EQ(Scrape()["vt4http_service_up"], 0);
}

// Scraped every 100 ms while four clients load the gateway: every scrape parses and no counter
// goes backwards.
TEST_F(GatewayMetrics, ScrapingDuringLoad) {
  // Both are shared with the client threads, hence atomic. Clients count failures and the test
  // checks the total once at the end.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      // Each thread has its own connection object, so no two threads share one.
      vt4::test::CHttpConnection c(gateway_.Port());
      HttpReply r;
      for (int i = 0; !stop; ++i) {
        // Widths run from 40 to 59, shifted by the client's number: i = 18 in client 3 gives 40 +
        // 21 % 20 = 41. With 20 different results, the load soon becomes mostly cache hits.
        const std::string url = "/photos/a.jpg?cmd=thumb&w=" + std::to_string(40 + (i + t) % 20);
        if (!c.Get(url, &r) || r.status != 200) ++failures;
      }
    });
  double last_get = 0, last_sent = 0;
  for (int i = 0; i < 20; ++i) {
    auto m = Scrape();
    ASSERT_FALSE(m.empty());
    // Equal values are allowed, since a scrape may come before another request has finished.
    EXPECT_GE(m["vintor4_requests_total{command=\"GET\"}"], last_get);
    EXPECT_GE(m["vintor4_sent_bytes_total"], last_sent);
    last_get = m["vintor4_requests_total{command=\"GET\"}"];
    last_sent = m["vintor4_sent_bytes_total"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The clients loop until this is set, so it must come before the joins, and the joins before
  // failures is read.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  // More than 20 GETs over 20 scrapes shows that the counters were read under real load.
  EXPECT_GT(last_get, 20);
}

}  // namespace
