// Three real services behind a real HAProxy with samples/haproxy/vintor4.cfg, on loopback: a
// mixed GET and EXEC load, one node killed in the middle and started again. After HAProxy's
// failover window no request fails, the surviving nodes keep their hit rates (the consistent
// hash leaves their keys where they were), and the restarted node comes back into the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "client/vt4_client.h"
#include "platform/text.h"
#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"
#include "tools/vt4http/stats_request.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::Exchange;

using vt4::test::CChildProcess;
using vt4::test::CServiceProcess;
using vt4::test::ReadFile;
using vt4::test::ReplaceAll;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Counter(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

int32_t Get(uint16_t port, const std::u16string& path, const std::u16string& query) {
  CVt4Request request;
  if (!request.BuildGet(path, query, u"")) return -1;
  CCliRecvBuffer reply(CVt4Request::kGetReplyCapacity, 100);
  return Exchange("127.0.0.1", port, 10, request, reply);
}

int32_t Exec(uint16_t port, const std::u16string& path) {
  CVt4Request request;
  if (!request.BuildExecText(vt4::protocol::kSourceServerPath, path, u"",
                             u"cmd=thumb&w=64\ncmd=encode&format=png"))
    return -1;
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  return Exchange("127.0.0.1", port, 10, request, reply);
}

TEST(ScaleOut, FailoverKeepsRequestsAndHitRates) {
  vt4::test::TempFolder shared;  // the source files every node reads (GET names them by path)
  const int kPhotos = 24;
  for (int i = 0; i < kPhotos; ++i)
    ASSERT_TRUE(
        vt4::test::WritePicture(shared.path() + "/p" + std::to_string(i) + ".jpg", 320, 240));
  std::vector<std::unique_ptr<CServiceProcess>> nodes;
  for (int n = 0; n < 3; ++n) {
    nodes.push_back(std::make_unique<CServiceProcess>("[Server]\r\nWorkThreadCount=2\r\n"));
    ASSERT_TRUE(nodes.back()->Start()) << nodes.back()->ReadFile("console.log");
  }
  const uint16_t get_port = vt4::test::UnusedPort(), exec_port = vt4::test::UnusedPort();
  std::string conf = ReadFile(VT4_SOURCE_DIR "/samples/haproxy/vintor4.cfg");
  ReplaceAll(&conf, "127.0.0.1:19985", "127.0.0.1:" + std::to_string(get_port));
  ReplaceAll(&conf, "127.0.0.1:19986", "127.0.0.1:" + std::to_string(exec_port));
  for (int n = 0; n < 3; ++n)
    ReplaceAll(&conf, "127.0.0.1:1999" + std::to_string(n + 1),
               "127.0.0.1:" + std::to_string(nodes[n]->Port()));
  const std::string conf_path = shared.path() + "/haproxy.cfg";
  std::ofstream(conf_path) << conf;
  CChildProcess haproxy;
  ASSERT_TRUE(haproxy.Spawn({"haproxy", "-db", "-f", conf_path}, shared.path() + "/haproxy.log"));
  ASSERT_TRUE(haproxy.WaitListening(get_port)) << ReadFile(shared.path() + "/haproxy.log");
  ASSERT_TRUE(haproxy.WaitListening(exec_port));

  auto path_of = [&](int i) {
    return vt4::platform::FromUtf8(shared.path() + "/p" + std::to_string(i) + ".jpg");
  };
  // Warm: every GET key made once, on the node its hash names.
  for (int i = 0; i < kPhotos; ++i) ASSERT_EQ(Get(get_port, path_of(i), u"cmd=thumb&w=100"), 0);
  auto stats_of = [&](int n) {
    std::string text;
    vt4::tools::vt4http::FetchServiceStats("127.0.0.1", nodes[n]->Port(), 5, &text);
    return "\n" + text;
  };
  std::vector<double> hits0(3), misses0(3);
  double made = 0;
  for (int n = 0; n < 3; ++n) {
    hits0[n] = Counter(stats_of(n), "vintor4_cache_hits_total");
    misses0[n] = Counter(stats_of(n), "vintor4_cache_misses_total");
    EXPECT_GT(misses0[n], 0) << "node " << n << " got no key";
    made += misses0[n];
  }
  EXPECT_EQ(made, kPhotos) << "a key was made on two nodes";

  // The load: four clients of GET hits and EXECs, failures stamped with their time.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Clock::time_point> failures;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = t; !stop; ++i) {
        const int32_t rc = i % 4 == 0 ? Exec(exec_port, path_of(i % kPhotos))
                                      : Get(get_port, path_of(i % kPhotos), u"cmd=thumb&w=100");
        ++done;
        if (rc != 0) {
          std::lock_guard<std::mutex> g(mu);
          failures.push_back(Clock::now());
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Clock::time_point killed = Clock::now();
  nodes[1]->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The surviving nodes answered their own keys from their caches all along.
  std::vector<double> hits1(3), misses1(3);
  for (int n : {0, 2}) {
    hits1[n] = Counter(stats_of(n), "vintor4_cache_hits_total");
    misses1[n] = Counter(stats_of(n), "vintor4_cache_misses_total");
  }
  const int before_restart = done;
  ASSERT_TRUE(nodes[1]->Start()) << nodes[1]->ReadFile("console.log");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& c : clients) c.join();

  // Failures only inside the failover window: two failed checks 200 ms apart, and slack.
  const auto window = std::chrono::milliseconds(1500);
  int late = 0;
  for (const auto& f : failures)
    if (f < killed || f > killed + window) ++late;
  EXPECT_EQ(late, 0) << failures.size() << " failures in all";
  std::printf("requests %d, failures %zu (all within %lld ms of the kill: %s)\n", done.load(),
              failures.size(), static_cast<long long>(window.count()), late ? "no" : "yes");
  EXPECT_GT(before_restart, 200);
  // Hit rates of the survivors: the keys that moved to them from the dead node miss once each;
  // everything else hits.
  for (int n : {0, 2}) {
    const double hits = hits1[n] - hits0[n], misses = misses1[n] - misses0[n];
    EXPECT_GT(hits, 50) << "node " << n;
    EXPECT_LE(misses, kPhotos) << "node " << n;
    EXPECT_GT(hits / (hits + misses), 0.9) << "node " << n;
    std::printf("node %d during the failover: %.0f hits, %.0f misses\n", n, hits, misses);
  }
  // The restarted node is back in the pool: it serves requests again.
  const std::string back = stats_of(1);
  EXPECT_GT(Counter(back, "vintor4_requests_total{command=\"GET\"}") +
                Counter(back, "vintor4_requests_total{command=\"EXEC\"}"),
            0)
      << back;
  for (int i = 0; i < kPhotos; ++i) EXPECT_EQ(Get(get_port, path_of(i), u"cmd=thumb&w=100"), 0);
}

}  // namespace
