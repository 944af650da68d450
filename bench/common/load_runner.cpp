/*
 * Drives a peer from several threads at once and turns their timings into one LoadResult. The
 * threads wait at a common gate, then draw sequence numbers from one shared counter until the
 * time, the request limit or the factory stops them. Each thread writes latencies to its own
 * vector, so no lock is needed; the vectors are merged after the join. The factory and the check
 * are called from all threads at the same time and must allow that.
 */
#include "bench/common/load_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace vt4::bench {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

LoadResult RunLoad(const LoadOptions& options, const RequestFactory& factory,
                   const ReplyCheck& check) {
  const int clients = std::max(1, options.clients);
  std::vector<std::vector<uint32_t>> samples(static_cast<size_t>(clients));
  std::atomic<uint64_t> next{0}, errors{0};
  std::atomic<bool> go{false};
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  // A plain variable is enough: it is written before the release store to go and read only after
  // the acquire load sees true.
  Clock::time_point stop_at;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = samples[static_cast<size_t>(i)];
      mine.reserve(1 << 14);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      CCliRecvBuffer reply(options.reply_capacity, 100);
      for (;;) {
        // The limit is tested between exchanges, so one already begun runs to its end and the run
        // may last longer than asked.
        if (Clock::now() >= stop_at) break;
        const uint64_t seq = next.fetch_add(1, std::memory_order_relaxed);
        // With a limit of 3, numbers 0, 1 and 2 are sent, and a client that draws 3 or more stops.
        if (seq >= options.max_requests) break;
        CVt4Request request;
        if (!factory(i, seq, &request)) break;
        reply.Clear();
        const auto t0 = Clock::now();
        const int32_t code =
            Exchange("127.0.0.1", options.port, options.timeout_seconds, request, reply);
        const auto t1 = Clock::now();
        const bool ok = check ? check(seq, code, reply) : code == 0;
        if (!ok) {
          errors.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        mine.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  const auto start = Clock::now();
  stop_at = start + length;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  // Taken after the join, so the rate is divided by the real duration, late exchanges included.
  const auto end = Clock::now();

  std::vector<uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  LoadResult r;
  r.errors = errors;
  r.requests = all.size() + r.errors;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.rps = r.seconds > 0 ? static_cast<double>(all.size()) / r.seconds : 0;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // With 200 samples p50 is index 100 and p99 index 198; a single sample serves as both.
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max_us = all.back();
  }
  return r;
}

std::string FormatResult(const LoadResult& r) {
  char text[160];
  std::snprintf(
      text, sizeof text,
      "%10.0f req/s  p50 %8.0f us  p99 %8.0f us  max %8.0f us  %llu requests, %llu errors", r.rps,
      r.p50_us, r.p99_us, r.max_us, static_cast<unsigned long long>(r.requests),
      static_cast<unsigned long long>(r.errors));
  return text;
}

}  // namespace vt4::bench
