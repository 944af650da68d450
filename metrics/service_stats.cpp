/*
 * Collects the service's counters and turns them into one Prometheus text. Callers bump relaxed
 * atomics as things happen, CPhaseTimer feeds the phase histograms when it goes out of scope, and
 * Render loads each value on its own, taking the rest from the gauges passed in. No lock ties the
 * counters together, so the text is not a snapshot of one moment, and differences between two
 * counters have to allow for that.
 */
#include "metrics/service_stats.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "metrics/prometheus_text.h"

namespace vt4::metrics {
namespace {

// Both tables are indexed by the enum values, so their order must follow Command and Phase; a new
// enumerator needs its name at the same place here.
constexpr const char* kCommandNames[] = {"GET", "EXEC", "STATS", "other"};
constexpr const char* kPhaseNames[] = {"decode", "process", "encode"};

int64_t NowNs() {
  timespec ts{};
  // The monotonic clock is not set back or forward with the wall clock, so a time adjustment
  // during a phase does not distort its duration.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string CommandLabel(int c) { return std::string("command=\"") + kCommandNames[c] + "\""; }

}  // namespace

// The match is exact and case-sensitive: u"get" is counted as kOther.
Command CServiceStats::CommandOf(std::u16string_view name) {
  if (name == u"GET") return Command::kGet;
  if (name == u"EXEC") return Command::kExec;
  if (name == u"STATS") return Command::kStats;
  return Command::kOther;
}

void CServiceStats::Request(Command c, uint64_t bytes_received) {
  Bump(requests_[int(c)]);
  Bump(received_, bytes_received);
}

void CServiceStats::Reply(Command c, int32_t code, uint64_t bytes_sent) {
  // Codes 0 to 255 have a slot each; negative and larger ones share slot 256, the last of the
  // kMaxCode + 2 slots. Code -1 and code 300 both land there.
  const int slot = code >= 0 && code <= kMaxCode ? code : kMaxCode + 1;
  Bump(replies_[int(c)][slot]);
  Bump(sent_, bytes_sent);
}

void CServiceStats::Evicted(uint64_t entries, uint64_t bytes) {
  Bump(evicted_entries_, entries);
  Bump(evicted_bytes_, bytes);
}

std::string CServiceStats::Render(const ServiceGauges& g) const {
  std::string out;
  out.reserve(8192);
  AppendFamily(&out, "vintor4_requests_total", "counter", "Requests dispatched, by command.");
  // Requests are written even at zero, so the series of each command exists from the first reading
  // on.
  for (int c = 0; c < kCommands; ++c)
    AppendSample(&out, "vintor4_requests_total", CommandLabel(c), Load(requests_[c]));
  AppendFamily(&out, "vintor4_replies_total", "counter",
               "Replies, by command and return code (0 success).");
  for (int c = 0; c < kCommands; ++c)
    for (int code = 0; code <= kMaxCode + 1; ++code) {
      const uint64_t n = Load(replies_[c][code]);
      // Four commands times 257 slots would be 1028 lines; only combinations that have occurred
      // are written.
      if (n == 0) continue;
      const std::string code_text = code <= kMaxCode ? std::to_string(code) : "other";
      AppendSample(&out, "vintor4_replies_total", CommandLabel(c) + ",code=\"" + code_text + "\"",
                   n);
    }
  AppendFamily(&out, "vintor4_received_bytes_total", "counter", "Request bytes received.");
  AppendSample(&out, "vintor4_received_bytes_total", "", Load(received_));
  AppendFamily(&out, "vintor4_sent_bytes_total", "counter", "Reply bytes sent.");
  AppendSample(&out, "vintor4_sent_bytes_total", "", Load(sent_));
  AppendFamily(&out, "vintor4_cache_hits_total", "counter",
               "GET requests answered from the cache.");
  AppendSample(&out, "vintor4_cache_hits_total", "", Load(cache_hits_));
  AppendFamily(&out, "vintor4_cache_misses_total", "counter",
               "GET cache look-ups that found no result.");
  AppendSample(&out, "vintor4_cache_misses_total", "", Load(cache_misses_));
  AppendFamily(&out, "vintor4_cache_evictions_total", "counter", "Cache entries evicted.");
  AppendSample(&out, "vintor4_cache_evictions_total", "", Load(evicted_entries_));
  AppendFamily(&out, "vintor4_cache_evicted_bytes_total", "counter", "Bytes of evicted results.");
  AppendSample(&out, "vintor4_cache_evicted_bytes_total", "", Load(evicted_bytes_));
  AppendFamily(&out, "vintor4_cache_entries", "gauge", "Entries in the cache index.");
  AppendSample(&out, "vintor4_cache_entries", "", g.cache_entries);
  AppendFamily(&out, "vintor4_cache_bytes", "gauge", "Bytes of the indexed results.");
  AppendSample(&out, "vintor4_cache_bytes", "", g.cache_bytes);
  // The phases share one family and differ by label, so HELP and TYPE are written once, before the
  // loop.
  AppendFamily(&out, "vintor4_phase_seconds", "histogram",
               "Time of each decode, command run and encode.");
  for (int p = 0; p < int(Phase::kCount); ++p)
    phases_[p].Render("vintor4_phase_seconds", std::string("phase=\"") + kPhaseNames[p] + "\"",
                      &out);
  // The two loads are separate. If opened is read as 5 and a connection then opens and closes,
  // closed may already be 6; the test below gives 0 then instead of a wrapped, huge unsigned
  // number. The requests in progress are guarded in the same way.
  const uint64_t opened = Load(connections_opened_), closed = Load(connections_closed_);
  AppendFamily(&out, "vintor4_connections_open", "gauge", "Client connections open.");
  AppendSample(&out, "vintor4_connections_open", "", opened >= closed ? opened - closed : 0);
  AppendFamily(&out, "vintor4_connections_total", "counter", "Client connections admitted.");
  AppendSample(&out, "vintor4_connections_total", "", opened);
  // Complete requests wait in no queue of ours: a worker takes each as it completes, so the
  // depth of work is the requests being executed.
  const uint64_t started = Load(work_started_), ended = Load(work_ended_);
  AppendFamily(&out, "vintor4_requests_in_progress", "gauge",
               "Requests being executed by workers (the work queue's depth).");
  AppendSample(&out, "vintor4_requests_in_progress", "", started >= ended ? started - ended : 0);
  AppendFamily(&out, "vintor4_workers", "gauge", "Worker threads.");
  // A negative worker count is raised to 0 first, since the cast would turn it into a huge number.
  AppendSample(&out, "vintor4_workers", "", uint64_t(g.workers < 0 ? 0 : g.workers));
  AppendFamily(&out, "vintor4_captures_total", "counter", "Web page captures, by result.");
  AppendSample(&out, "vintor4_captures_total", "result=\"ok\"", Load(captures_));
  AppendSample(&out, "vintor4_captures_total", "result=\"failed\"", Load(capture_failures_));
  AppendFamily(&out, "vintor4_resident_memory_bytes", "gauge", "Resident memory of the service.");
  AppendSample(&out, "vintor4_resident_memory_bytes", "", g.resident_bytes);
  return out;
}

// Without stats the clock is not read at all, and the destructor does nothing. A non-null |stats|
// must outlive the timer.
CPhaseTimer::CPhaseTimer(CServiceStats* stats, Phase phase)
    : stats_(stats), phase_(phase), start_ns_(stats ? NowNs() : 0) {}

CPhaseTimer::~CPhaseTimer() {
  // Nanoseconds are cut down to whole microseconds: 1999 ns is observed as 1.
  if (stats_) stats_->Observe(phase_, uint64_t((NowNs() - start_ns_) / 1000));
}

uint64_t ResidentBytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  // One byte less than the buffer is read, so the zero fill keeps the text terminated for sscanf.
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  unsigned long long size = 0, resident = 0;
  if (n <= 0 || sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  // The second field of statm counts pages, not bytes: 2560 pages of 4096 bytes are 10485760.
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace vt4::metrics
