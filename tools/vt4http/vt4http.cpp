// vt4http: the vintor4 front end for nginx and for standalone use, over HTTP/1.1.
//   vt4http --root DOCS [--home VINTOR4_HOME] [--listen 127.0.0.1:8080] [--mode standalone|nginx]
//           [--accel-cache /vt4-cache/] [--accel-docs /vt4-docs/] [--cache-folder DIR]
//           [--cache-control TEXT] [--max-connections 1024] [--max-per-address N]
//           [--timeout 30] [--head-timeout 20] [--threads N] [--exchange-threads 64]
// GET /<path>?<commands> is the file DOCS/<path> processed by the service, as the Apache module
// serves it; the home's vintor4.ini gives the port, extensions and default-command folders.
// --max-per-address caps the connections of one client address (standalone: 256; behind nginx
// every connection comes from nginx, so no cap); --head-timeout bounds the time a new
// connection may take to send its first request head, however slowly it trickles in.
// --threads server threads (default: one a core, at most 8) each serve many connections; those
// that wait on the service are handed to --exchange-threads workers meanwhile.
// Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vt4http/gateway.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vt4http --root DOCS [--home DIR] [--listen ADDR:PORT] "
               "[--mode standalone|nginx]\n"
               "               [--accel-cache URI] [--accel-docs URI] [--cache-folder DIR] "
               "[--cache-control TEXT]\n"
               "               [--max-connections N] [--max-per-address N] [--timeout SECONDS]"
               " [--head-timeout SECONDS]\n"
               "               [--threads N] [--exchange-threads N]\n");
  return 2;
}

bool ParseUnsigned(const char* text, unsigned* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 1000000) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// Every connection holds a descriptor: a soft limit below the connection bound (1024 is the
// usual default) would make accept fail instead of the bound holding.
void RaiseDescriptorLimit(unsigned max_connections) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = rlim_t(max_connections) + 64;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

constexpr unsigned kStandalonePerAddress = 256;

}  // namespace

int main(int argc, char** argv) {
  vt4::tools::vt4http::CGatewayOptions o;
  if (const char* home = std::getenv("VINTOR4_HOME")) o.home = home;
  bool per_address_given = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[i + 1];
    unsigned n = 0;
    if (opt == "--root") {
      o.root = v;
    } else if (opt == "--home") {
      o.home = v;
    } else if (opt == "--listen") {
      std::string text = v;
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos || !ParseUnsigned(text.c_str() + colon + 1, &n) || n > 65535)
        return Usage();
      o.address = text.substr(0, colon);
      o.port = static_cast<uint16_t>(n);
    } else if (opt == "--mode") {
      const std::string mode = v;
      if (mode == "nginx")
        o.mode = vt4::tools::vt4http::AnswerMode::kNginx;
      else if (mode == "standalone")
        o.mode = vt4::tools::vt4http::AnswerMode::kStandalone;
      else
        return Usage();
    } else if (opt == "--accel-cache") {
      o.accel_cache = v;
    } else if (opt == "--accel-docs") {
      o.accel_docs = v;
    } else if (opt == "--cache-folder") {
      o.cache_folder = v;
    } else if (opt == "--cache-control") {
      o.cache_control = v;
    } else if (opt == "--max-connections" && ParseUnsigned(v, &n) && n > 0) {
      o.max_connections = n;
    } else if (opt == "--max-per-address" && ParseUnsigned(v, &n)) {
      o.max_per_address = n;
      per_address_given = true;
    } else if (opt == "--timeout" && ParseUnsigned(v, &n)) {
      o.idle_timeout_seconds = n;
    } else if (opt == "--head-timeout" && ParseUnsigned(v, &n)) {
      o.head_timeout_seconds = n;
    } else if (opt == "--threads" && ParseUnsigned(v, &n) && n <= 256) {
      o.threads = n;
    } else if (opt == "--exchange-threads" && ParseUnsigned(v, &n) && n > 0 && n <= 4096) {
      o.exchange_threads = n;
    } else {
      return Usage();
    }
  }
  if (o.root.empty()) return Usage();
  if (!per_address_given && o.mode == vt4::tools::vt4http::AnswerMode::kStandalone)
    o.max_per_address = kStandalonePerAddress;
  RaiseDescriptorLimit(o.max_connections);

  // The signals are taken by sigwait below, never by the server's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vt4::tools::vt4http::CGateway gateway(o);
  std::string error;
  if (!gateway.Start(&error)) {
    std::fprintf(stderr, "vt4http: %s\n", error.c_str());
    return 1;
  }
  std::printf("vt4http: listening on %s:%u (%s)\n", o.address.c_str(), gateway.Port(),
              o.mode == vt4::tools::vt4http::AnswerMode::kNginx ? "behind nginx" : "standalone");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  gateway.Stop();
  return 0;
}
