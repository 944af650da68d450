// Load client: many threads, one request per connection through the client library's exchange,
// against two servers in alternating rounds of the same run. Prints requests per second and
// p50/p99 latency per server and concurrency, and the ratio of the request server to the
// reference. Loopback only; every phase is bounded in time and in requests.
//   bench_server_load REF_PORT VT4_PORT [CLIENTS,..=8,64] [SECONDS=3] [ROUNDS=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/vt4_client.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::Exchange;

namespace {

using Clock = std::chrono::steady_clock;
// 1,048,576 samples of four bytes limit a thread to 4 MiB of latencies. Only successful requests
// add a sample, so failures are bounded by the time alone.
constexpr size_t kMaxSamplesPerThread = 1 << 20;

// With no successful request the rate and percentiles stay 0, and errors alone tells what
// happened.
struct Result {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t errors = 0;
};

Result RunPhase(uint16_t port, int clients, double seconds) {
  // Sized before any thread starts and never resized, so a thread's reference to its own element
  // stays valid. Each thread writes only its own vector, which needs no lock; the merge waits for
  // the joins.
  std::vector<std::vector<uint32_t>> samples(static_cast<size_t>(clients));
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> go{false};
  const auto length = std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  Clock::time_point start, end;
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop changes it while threads start. The rest is
    // shared by reference and outlives the threads, which are joined before the function returns.
    threads.emplace_back([&, i] {
      auto& mine = samples[size_t(i)];
      // Reserved before the start signal, so the first 65,536 samples cause no reallocation during
      // the run.
      mine.reserve(1 << 16);
      while (!go) std::this_thread::yield();
      const auto stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
      // The deadline is checked only between requests, so an exchange begun just before it still
      // runs to its end and is counted.
      while (Clock::now() < stop_at && mine.size() < kMaxSamplesPerThread) {
        CVt4Request req;
        // The request and buffer are built anew each time but before t0, so they lower the request
        // rate without entering the latency.
        req.BuildGet(u"/srv/pictures/a.jpg", u"cmd=thumb&w=120", u"bench");
        CCliRecvBuffer buf(CVt4Request::kGetReplyCapacity, 100);
        auto t0 = Clock::now();
        int32_t rc = Exchange("127.0.0.1", port, 10, req, buf);
        auto t1 = Clock::now();
        // A failure is counted but leaves no latency sample, so quick refusals cannot improve the
        // percentiles or the rate.
        if (rc != 0) {
          ++errors;
          continue;
        }
        mine.push_back(
            uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  // Taken before the threads are released, so no request can fall outside the measured span.
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  end = Clock::now();
  std::vector<uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Result r;
  r.errors = errors;
  double secs = std::chrono::duration<double>(end - start).count();
  // Divides by the measured span, not the requested one, since late exchanges stretch it: 31,000
  // replies in 3.1 s give 10,000 per second.
  r.rps = double(all.size()) / secs;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // With 200 sorted samples p50 is index 100 and p99 is index 198; with a single sample both are
    // index 0.
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REF_PORT VT4_PORT [CLIENTS,..] [SECONDS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const uint16_t ports[2] = {uint16_t(std::atoi(argv[1])), uint16_t(std::atoi(argv[2]))};
  const char* names[2] = {"reference", "vt4_server"};
  std::vector<int> levels;
  {
    std::stringstream s(argc > 3 ? argv[3] : "8,64");
    std::string item;
    while (std::getline(s, item, ',')) levels.push_back(std::atoi(item.c_str()));
  }
  const double seconds = argc > 4 ? std::atof(argv[4]) : 3.0;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;

  std::printf("%-10s %-8s %5s %12s %9s %9s %7s\n", "server", "clients", "round", "req/s", "p50 us",
              "p99 us", "errors");
  for (int clients : levels) {
    std::vector<double> best(2, 0.0);
    std::vector<double> all[2];
    Result best_result[2];
    for (int round = 0; round < rounds; ++round) {
      // Alternate which server goes first, so neither always gets the warmer machine.
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs the reference first, round 1 the request server, round 2 the reference
        // again.
        int which = (round % 2 == 0) ? k : 1 - k;
        Result r = RunPhase(ports[which], clients, seconds);
        std::printf("%-10s %-8d %5d %12.0f %9.0f %9.0f %7llu\n", names[which], clients, round + 1,
                    r.rps, r.p50_us, r.p99_us, static_cast<unsigned long long>(r.errors));
        std::fflush(stdout);
        all[which].push_back(r.rps);
        // The whole result is kept with the best rate, so the percentiles printed beside it come
        // from that same round. On a tie the earlier round stays.
        if (r.rps > best[size_t(which)]) {
          best[size_t(which)] = r.rps;
          best_result[which] = r;
        }
      }
    }
    std::printf(
        "== %d clients: best reference %.0f req/s (p50 %.0f us, p99 %.0f us), vt4_server %.0f "
        "req/s "
        "(p50 %.0f us, p99 %.0f us), ratio vt4/reference %.3f\n",
        clients, best[0], best_result[0].p50_us, best_result[0].p99_us, best[1],
        best_result[1].p50_us, best_result[1].p99_us, best[0] > 0 ? best[1] / best[0] : 0.0);
    // The machine may be shared: the ratio of the medians is the steadier figure.
    for (auto& v : all) std::sort(v.begin(), v.end());
    // Three rounds give index 1, the true middle; four give index 2, the higher of the two middle
    // values.
    const double m0 = all[0][all[0].size() / 2], m1 = all[1][all[1].size() / 2];
    std::printf(
        "== %d clients: median reference %.0f req/s, median vt4_server %.0f req/s, ratio of "
        "medians %.3f\n",
        clients, m0, m1, m0 > 0 ? m1 / m0 : 0.0);
  }
  return 0;
}
