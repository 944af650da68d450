// Web page capture through the whole service, on loopback, with a page server of its own.
//   capture_bench first VT4_PORT
//       one capture on a service that has captured nothing yet (pagesnap and Chromium start)
//   capture_bench warm VT4_PORT VT4_PID [SEQUENTIAL=40] [SECONDS=6] [CLIENTS=4]
//       warms every worker, then SEQUENTIAL captures one after another (p50, p90), CLIENTS
//       concurrent clients for SECONDS (captures per second), and the resident memory of every
//       pagesnap and of its Chromium (all the browser's processes, RSS and PSS)
// Each capture: EXEC kind 2 of a simple page at 1280 x 1024 (default options: rwait 100 ms),
// then cmd=thumb&w=200 and cmd=encode&format=jpg.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/load_runner.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/child_process.h"
#include "tests/e2e/page_server.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Request;
using vt4::client::Exchange;

namespace {

using Clock = std::chrono::steady_clock;

// The page carries its styles inline and names no image, script or font, so a capture times layout
// and drawing without further resources to fetch.
const char kPage[] =
    "<!doctype html><html><head><title>bench</title><style>"
    "body{margin:0;font:16px sans-serif;background:#fff}"
    "header{background:#246;color:#fff;padding:24px;font-size:28px}"
    ".box{display:inline-block;width:220px;height:140px;margin:16px;background:#c33}"
    "</style></head><body><header>A simple page</header>"
    "<p>Some text to lay out and draw, with a few boxes below it.</p>"
    "<div class=box></div><div class=box style='background:#3a3'></div>"
    "<div class=box style='background:#33c'></div></body></html>";

// The newline parts two commands that run on one captured page, so each timed request covers the
// capture, a 200-pixel thumbnail and a JPEG encode.
bool BuildCapture(const std::string& url, CVt4Request* request) {
  return request->BuildExecText(vt4::protocol::kSourceCaptureUrl, vt4::platform::FromUtf8(url), u"",
                                u"cmd=thumb&w=200\ncmd=encode&format=jpg");
}

// Returns the code of Exchange, or -1 when the request can't be built; in that case *seconds is
// left as the caller set it. The clock starts after the request and the reply buffer are made, so
// only the exchange is timed.
int32_t CaptureOnce(uint16_t port, const std::string& url, double* seconds) {
  CVt4Request request;
  if (!BuildCapture(url, &request)) return -1;
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  const auto t0 = Clock::now();
  int32_t code = Exchange("127.0.0.1", port, 90, request, reply);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return code;
}

struct Proc {
  long pid = 0, ppid = 0;
  std::string comm, cmdline;
};

// Takes one snapshot of /proc by reading each numeric folder's stat and cmdline. Processes may end
// while the walk goes on, so an entry without a readable stat is skipped, and callers must expect
// a listed pid to be gone later. An unopened /proc gives an empty list.
std::vector<Proc> Processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    long pid = std::atol(e->d_name);
    // atol gives 0 for names such as "self" or "meminfo", which drops everything that is not a
    // process.
    if (pid <= 0) continue;
    std::string text = vt4::test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in stat stands in parentheses and may itself hold spaces or a ")", so the last ")"
    // ends it. For "12 (a) b) S 1" the name is "a) b", and the text two characters past that ")"
    // starts at the state, with the parent's pid next.
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = pid;
    p.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    char state;
    rest >> state >> p.ppid;
    p.cmdline = vt4::test::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes; as spaces they give the profile searches
    // below a visible end for each argument.
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(p);
  }
  if (d) closedir(d);
  return out;
}

// A field of /proc/<pid>/status or smaps_rollup in kB.
long Kb(long pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  // The colon and the match at position 0 keep "Pss" from taking a line such as "Pss_Anon:". atol
  // skips the blanks before the number and stops at " kB". A missing field or a process that has
  // ended counts as 0.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// CPU seconds so far of the service, its pagesnaps and their browsers (children that ended
// count through the parent that reaped them: renderers through the zygote).
double CpuSeconds(long service) {
  std::vector<Proc> all = Processes();
  // Browser processes are not all direct children of a pagesnap, so they are recognised by the
  // profile folder in their command line, which carries the pid of their pagesnap.
  std::vector<std::string> profiles;
  for (const Proc& s : all)
    if (s.ppid == service && s.comm == "pagesnap")
      profiles.push_back("/vintor4-pagesnap-" + std::to_string(s.pid));
  long ticks = 0;
  for (const Proc& p : all) {
    bool ours = p.pid == service || (p.ppid == service && p.comm == "pagesnap");
    // The "/" or " " after the pid is needed: without it the profile of pagesnap 123 would also
    // match that of pagesnap 1234.
    for (const std::string& profile : profiles)
      ours = ours || p.cmdline.find(profile + "/") != std::string::npos ||
             p.cmdline.find(profile + " ") != std::string::npos;
    if (!ours) continue;
    std::string text = vt4::test::ReadProcFile("/proc/" + std::to_string(p.pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Counting starts at 3 because the text begins at the state, the third field of stat; the loop
    // then adds fields 14 to 17, which are in clock ticks.
    for (int i = 3; i <= 17 && rest >> field; ++i)
      if (i >= 14) ticks += std::atol(field.c_str());  // utime stime cutime cstime
  }
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Prints one row for each pagesnap that is a direct child of the service, then the averages.
// Summed RSS counts a page shared by several browser processes once for each of them, while PSS
// splits it among its users, so PSS is the better measure of what a browser really takes.
void Memory(long service) {
  std::vector<Proc> all = Processes();
  std::printf("memory of the capture processes (MB):\n%10s %10s %14s %14s %14s\n", "pagesnap",
              "its RSS", "browser procs", "browser RSS", "browser PSS");
  double snap_total = 0, rss_total = 0, pss_total = 0;
  int count = 0;
  for (const Proc& s : all) {
    if (s.ppid != service || s.comm != "pagesnap") continue;
    const std::string profile = "/vintor4-pagesnap-" + std::to_string(s.pid);
    long rss = 0, pss = 0;
    int procs = 0;
    for (const Proc& b : all) {
      if (b.pid == s.pid) continue;
      if (b.cmdline.find(profile + "/") == std::string::npos &&
          b.cmdline.find(profile + " ") == std::string::npos)
        continue;
      ++procs;
      rss += Kb(b.pid, "status", "VmRSS");
      pss += Kb(b.pid, "smaps_rollup", "Pss");
    }
    const double snap = Kb(s.pid, "status", "VmRSS") / 1024.0;
    std::printf("%10ld %10.1f %14d %14.1f %14.1f\n", s.pid, snap, procs, rss / 1024.0,
                pss / 1024.0);
    snap_total += snap;
    rss_total += rss / 1024.0;
    pss_total += pss / 1024.0;
    ++count;
  }
  if (count)
    std::printf(
        "%d capture processes: pagesnap %.1f MB each, Chromium RSS %.1f MB (PSS %.1f MB) "
        "each on average\n",
        count, snap_total / count, rss_total / count, pss_total / count);
}

// Must run against a service that has made no capture, or the start-up cost is missing from the
// figure. The goal is only printed; the exit code depends on the capture's result alone.
int First(int argc, char** argv) {
  if (argc < 3) return 2;
  vt4::test::CPageServer pages;
  pages.SetFallback({200, kPage});
  double seconds = 0;
  int32_t code = CaptureOnce(uint16_t(std::atoi(argv[2])), pages.Url("/first"), &seconds);
  std::printf("first capture: code %d, %.3f s (goal <= 1.5 s)\n", code, seconds);
  return code == 0 ? 0 : 1;
}

// The order matters: the warm-up starts the capture processes, so neither the sequential figures
// nor the CPU difference includes their start. Warm-up errors are printed but don't change the
// result; an error in either later part returns 1.
int Warm(int argc, char** argv) {
  if (argc < 4) return 2;
  const uint16_t port = uint16_t(std::atoi(argv[2]));
  const long pid = std::atol(argv[3]);
  const int sequential = argc > 4 ? std::atoi(argv[4]) : 40;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 6.0;
  const int clients = argc > 6 ? std::atoi(argv[6]) : 4;
  vt4::test::CPageServer pages;
  pages.SetFallback({200, kPage});
  // Each request of a run asks for a different path, and the fallback page answers them all. The
  // lambda refers to pages, which must outlive both runs; RunLoad joins its threads before it
  // returns.
  auto factory = [&](int, uint64_t seq, CVt4Request* request) {
    return BuildCapture(pages.Url("/p" + std::to_string(seq)), request);
  };
  vt4::bench::LoadOptions o;
  o.port = port;
  o.reply_capacity = CVt4Request::kExecImageReplyCapacity;
  o.timeout_seconds = 90;

  // Every worker's capture process started and warm.
  o.clients = 8;
  o.seconds = 3;
  vt4::bench::LoadResult warm = vt4::bench::RunLoad(o, factory);
  std::printf("warm-up: %llu captures, %llu errors\n",
              static_cast<unsigned long long>(warm.requests),
              static_cast<unsigned long long>(warm.errors));

  std::vector<double> times;
  int errors = 0;
  // CPU times are running totals, so the cost of the sequential part is the difference of two
  // readings. It is divided by all attempts, failed ones included.
  const double cpu0 = CpuSeconds(pid);
  for (int i = 0; i < sequential; ++i) {
    double s = 0;
    if (CaptureOnce(port, pages.Url("/s" + std::to_string(i)), &s) != 0)
      ++errors;
    else
      times.push_back(s);
  }
  const double cpu = CpuSeconds(pid) - cpu0;
  std::sort(times.begin(), times.end());
  // Picks a sorted sample by its rounded-down rank: with 40 times, p50 is index 19 (19.5), p90
  // index 35 (35.1) and the maximum index 39. Without a successful capture it gives 0.
  auto at = [&times](double q) {
    return times.empty() ? 0.0 : times[size_t(q * (times.size() - 1))];
  };
  std::printf(
      "warm, one client: %zu captures, p50 %.3f s (goal <= 0.35 s), p90 %.3f s, "
      "min %.3f s, max %.3f s, %d errors\n",
      times.size(), at(0.5), at(0.9), at(0), at(1), errors);
  std::printf("CPU per capture (service, pagesnap and Chromium): %.3f s\n",
              sequential > 0 ? cpu / sequential : 0.0);

  o.clients = clients;
  o.seconds = seconds;
  vt4::bench::LoadResult r = vt4::bench::RunLoad(o, factory);
  std::printf(
      "warm, %d clients: %.2f captures/s (goal >= 8/s), p50 %.3f s, p99 %.3f s, "
      "%llu captures, %llu errors\n",
      clients, r.rps, r.p50_us / 1e6, r.p99_us / 1e6, static_cast<unsigned long long>(r.requests),
      static_cast<unsigned long long>(r.errors));
  // Read right after the concurrent load, while the service still has the capture processes it
  // used.
  Memory(pid);
  return errors == 0 && r.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // 2 stands for wrong usage: it stays for an unknown mode and is what First and Warm return when
  // arguments are missing.
  int rc = 2;
  if (mode == "first") rc = First(argc, argv);
  if (mode == "warm") rc = Warm(argc, argv);
  if (rc == 2)
    std::fprintf(stderr,
                 "usage: capture_bench first VT4_PORT\n"
                 "       capture_bench warm VT4_PORT VT4_PID [SEQUENTIAL] [SECONDS] [CLIENTS]\n");
  return rc;
}
