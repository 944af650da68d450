// Whole-service figures on loopback, driven by the shared load runner.
//   service_bench freeport
//       prints a free loopback port
//   service_bench waitport PORT [SECONDS=15]
//       waits until 127.0.0.1:PORT accepts a connection; exit status 1 when it never does
//   service_bench hits REF_PORT VT4_PORT PATH QUERY [CLIENTS=64] [SECONDS=3] [ROUNDS=3]
//       GET hits on one cached result against the reference server, in alternating rounds of
//       one run; prints each round, the best of each peer and the ratio service/reference
//   service_bench misses VT4_PORT PID PATH [CLIENTS,..=1,4,15] [SECONDS=8] [MAX=4000] [TAG]
//       GET thumbnails that all miss (a different command text each), with the service's peak
//       resident memory per concurrency (VmHWM, reset before each level where the system lets us)
//   service_bench exec VT4_PORT PID PATH [CLIENTS,..=1,4,15] [SECONDS=8] [MAX=4000] [TAG]
//       the same thumbnail by EXEC: the file's bytes sent in every request (source kind 3), the
//       lines "cmd=thumb&w=200" and "cmd=encode&format=jpg&quality=90", the JPEG answered as bytes;
//       the same figures
//   service_bench burst VT4_PORT PID PATH QUERY [CLIENTS=15] [AFTER_SECONDS=65]
//       one request per client at once (each its own cache key), with the service's resident
//       memory before, at the peak and after, sampled each second until AFTER_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/load_runner.h"
#include "platform/text.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::ReplyExecBody;

namespace {

using vt4::bench::LoadOptions;
using vt4::bench::LoadResult;

std::vector<int> Levels(const char* text) {
  std::vector<int> levels;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ','))
    if (std::atoi(item.c_str()) > 0) levels.push_back(std::atoi(item.c_str()));
  return levels;
}

// A /proc/<pid>/status field in kB, or -1.
long StatusKb(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// User plus system CPU time of a process in seconds (/proc/<pid>/stat), or -1.
double CpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Writing 5 to clear_refs starts VmHWM again from the current resident size.
bool ResetPeak(long pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 1;
  }
  close(fd);
  std::printf("%u\n", ntohs(a.sin_port));
  return 0;
}

int WaitPort(int argc, char** argv) {
  if (argc < 3) return 2;
  const int port = std::atoi(argv[2]);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 15.0;
  for (int waited_ms = 0; waited_ms <= seconds * 1000; waited_ms += 20) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return 0;
    usleep(20000);
  }
  return 1;
}

int Hits(int argc, char** argv) {
  if (argc < 6) return 2;
  const uint16_t ports[2] = {uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3]))};
  const char* names[2] = {"reference", "vintor4"};
  const std::u16string path = vt4::platform::FromUtf8(argv[4]),
                       query = vt4::platform::FromUtf8(argv[5]);
  const int clients = argc > 6 ? std::atoi(argv[6]) : 64;
  const double seconds = argc > 7 ? std::atof(argv[7]) : 3.0;
  const int rounds = argc > 8 ? std::atoi(argv[8]) : 3;
  auto factory = [&](int, uint64_t, CVt4Request* request) {
    return request->BuildGet(path, query, u"bench");
  };
  // A hit answers 0 with the result's path; the reference answers 0 with no body.
  auto check = [](uint64_t, int32_t code, const CCliRecvBuffer&) { return code == 0; };

  LoadResult best[2];
  std::vector<double> ratios;  // per round: both peers ran back to back on the same machine
  for (int round = 0; round < rounds; ++round) {
    double rps[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int which = round % 2 == 0 ? k : 1 - k;  // neither always goes first
      LoadOptions o;
      o.port = ports[which];
      o.clients = clients;
      o.seconds = seconds;
      o.max_requests = 50'000'000;
      LoadResult r = vt4::bench::RunLoad(o, factory, check);
      std::printf("  round %d %-10s %3d clients %s\n", round + 1, names[which], clients,
                  vt4::bench::FormatResult(r).c_str());
      std::fflush(stdout);
      if (r.rps > best[which].rps) best[which] = r;
      rps[which] = r.rps;
    }
    if (rps[0] > 0) ratios.push_back(rps[1] / rps[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  std::printf(
      "hits  %3d clients  reference %8.0f req/s (p50 %5.0f us, p99 %6.0f us)  vintor4 %8.0f req/s "
      "(p50 %5.0f us, p99 %6.0f us)  ratio of the best %.3f, median of the round ratios %.3f\n",
      clients, best[0].rps, best[0].p50_us, best[0].p99_us, best[1].rps, best[1].p50_us,
      best[1].p99_us, best[0].rps > 0 ? best[1].rps / best[0].rps : 0.0, median);
  return best[0].errors + best[1].errors == 0 ? 0 : 1;
}

// GET misses, or with |exec| the same thumbnail made by EXEC from the file's bytes.
int Misses(int argc, char** argv, bool exec) {
  if (argc < 5) return 2;
  const uint16_t port = uint16_t(std::atoi(argv[2]));
  const long pid = std::atol(argv[3]);
  const std::u16string path = vt4::platform::FromUtf8(argv[4]);
  const std::vector<int> levels = Levels(argc > 5 ? argv[5] : "1,4,15");
  const double seconds = argc > 6 ? std::atof(argv[6]) : 8.0;
  const uint64_t max_requests = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 4000;
  // Runs on one service tell their keys apart by a tag of their own.
  const std::u16string tag = argc > 8 ? vt4::platform::FromUtf8(argv[8]) + u"_" : u"";
  std::string bytes;
  if (exec) {
    std::ifstream in(argv[4], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::fprintf(stderr, "service_bench: cannot read %s\n", argv[4]);
      return 1;
    }
    std::printf(
        "exec: %s (%zu bytes sent each time) -> cmd=thumb&w=200, "
        "cmd=encode&format=jpg&quality=90\n",
        argv[4], bytes.size());
  } else {
    std::printf("misses: %s -> cmd=thumb&w=200, every command text different\n", argv[4]);
  }
  std::printf("%8s %10s %10s %10s %10s %9s %8s %12s %12s %11s\n", "clients", "requests", "req/s",
              "p50 ms", "p99 ms", "max ms", "errors", "VmHWM MB", "VmRSS MB", "cpu ms/req");
  int failed = 0;
  for (int clients : levels) {
    const bool reset = ResetPeak(pid);
    // The level goes into the command text too, so no level hits another's results.
    auto factory = [&](int, uint64_t seq, CVt4Request* request) {
      if (exec)
        return request->BuildExec(3, bytes.data(), bytes.size(), u"",
                                  u"cmd=thumb&w=200\ncmd=encode&format=jpg&quality=90");
      std::u16string query = u"cmd=thumb&w=200&n=" + tag +
                             vt4::platform::FromUtf8(std::to_string(clients)) + u"_" +
                             vt4::platform::FromUtf8(std::to_string(seq));
      return request->BuildGet(path, query, u"bench");
    };
    // An EXEC answer must carry the encoded picture.
    auto check = [exec](uint64_t, int32_t code, const CCliRecvBuffer& reply) {
      vt4::protocol::ExecReply body;
      return code == 0 &&
             (!exec || (ReplyExecBody(reply, &body) && body.body_type == 2 && body.size > 0));
    };
    LoadOptions o;
    o.port = port;
    o.clients = clients;
    o.seconds = seconds;
    o.max_requests = max_requests;
    if (exec) o.reply_capacity = CVt4Request::kExecImageReplyCapacity;
    const double cpu_before = CpuSeconds(pid);
    LoadResult r = vt4::bench::RunLoad(o, factory, check);
    const long hwm = StatusKb(pid, "VmHWM"), rss = StatusKb(pid, "VmRSS");
    // The service's CPU per answered request: unlike req/s, it holds while the machine is busy.
    const uint64_t answered = r.requests - r.errors;
    const double cpu_ms = answered ? (CpuSeconds(pid) - cpu_before) * 1000 / double(answered) : 0.0;
    std::printf("%8d %10llu %10.2f %10.1f %10.1f %9.1f %8llu %11.1f%s %12.1f %11.1f\n", clients,
                static_cast<unsigned long long>(r.requests), r.rps, r.p50_us / 1000,
                r.p99_us / 1000, r.max_us / 1000, static_cast<unsigned long long>(r.errors),
                hwm / 1024.0, reset ? " " : "*", rss / 1024.0, cpu_ms);
    std::fflush(stdout);
    if (r.errors) failed = 1;
  }
  std::printf(
      "(VmHWM: peak resident set of the service during that level; * = peak since start;\n"
      " cpu: the service's user + system time over the level per answered request)\n");
  return failed;
}

int Burst(int argc, char** argv) {
  if (argc < 6) return 2;
  const uint16_t port = uint16_t(std::atoi(argv[2]));
  const long pid = std::atol(argv[3]);
  const std::u16string path = vt4::platform::FromUtf8(argv[4]),
                       query = vt4::platform::FromUtf8(argv[5]);
  const int clients = argc > 6 ? std::atoi(argv[6]) : 15;
  const int after = argc > 7 ? std::atoi(argv[7]) : 65;
  auto factory = [&](int, uint64_t seq, CVt4Request* request) {
    return request->BuildGet(
        path, query + u"&burst=" + vt4::platform::FromUtf8(std::to_string(seq)), u"bench");
  };
  // Idle is measured after one request of the kind, alone: the code and the threads' first
  // stacks it pages in are no part of what a burst leaves behind.
  LoadOptions warm;
  warm.port = port;
  warm.max_requests = 1;
  warm.seconds = 600;
  vt4::bench::RunLoad(warm, [&](int, uint64_t, CVt4Request* request) {
    return request->BuildGet(path, query + u"&burst=warm", u"bench");
  });
  sleep(2);
  const double idle = StatusKb(pid, "VmRSS") / 1024.0;
  const bool reset = ResetPeak(pid);
  LoadOptions o;
  o.port = port;
  o.clients = clients;
  o.seconds = 600;
  o.max_requests = uint64_t(clients);
  std::vector<int32_t> codes;
  std::mutex codes_lock;
  auto check = [&](uint64_t, int32_t code, const CCliRecvBuffer&) {
    std::lock_guard<std::mutex> hold(codes_lock);
    codes.push_back(code);
    return code == 0;
  };
  const LoadResult r = vt4::bench::RunLoad(o, factory, check);
  const double peak = StatusKb(pid, "VmHWM") / 1024.0;
  std::printf("burst: %d clients at once, %s %s\n", clients, argv[4], argv[5]);
  std::printf("  %s\n", vt4::bench::FormatResult(r).c_str());
  std::sort(codes.begin(), codes.end());
  std::printf("  reply codes:");
  for (int32_t c : codes) std::printf(" %d", c);
  std::printf(
      "\n  VmRSS idle before %.1f MB (after one such request), VmHWM during the burst "
      "%.1f MB%s\n",
      idle, peak, reset ? "" : " (peak since start: clear_refs refused)");
  int back = -1;
  for (int t = 0; t <= after; ++t) {
    const double rss = StatusKb(pid, "VmRSS") / 1024.0;
    if (back < 0 && rss <= idle * 1.2) back = t;
    if (t == 0 || t == 1 || t == 5 || t % 15 == 0 || t == after)
      std::printf("  VmRSS %3d s after the burst: %.1f MB\n", t, rss);
    std::fflush(stdout);
    if (t < after) sleep(1);
  }
  if (back >= 0)
    std::printf("  back within 20 %% of idle (%.1f MB) %d s after the burst\n", idle * 1.2, back);
  else
    std::printf("  not back within 20 %% of idle (%.1f MB) after %d s\n", idle * 1.2, after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "freeport")
    rc = FreePort();
  else if (mode == "waitport")
    rc = WaitPort(argc, argv);
  else if (mode == "hits")
    rc = Hits(argc, argv);
  else if (mode == "misses" || mode == "exec")
    rc = Misses(argc, argv, mode == "exec");
  else if (mode == "burst")
    rc = Burst(argc, argv);
  if (rc == 2)
    std::fprintf(
        stderr,
        "usage: service_bench freeport | waitport PORT [SECONDS]\n"
        "       service_bench hits REF_PORT VT4_PORT PATH QUERY [CLIENTS] [SECONDS] [ROUNDS]\n"
        "       service_bench misses|exec VT4_PORT PID PATH [CLIENTS,..] [SECONDS] [MAX] [TAG]\n"
        "       service_bench burst VT4_PORT PID PATH QUERY [CLIENTS] [AFTER_SECONDS]\n");
  return rc;
}
