// The request server with one trivial command ("GET" answers the 12-byte success reply), for
// the load client. Prints its port, serves until SIGTERM or SIGINT.
//   bench_server_vt4 [WORKERS=0] [ACCEPT_THREADS=the AcceptThreadCount default]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/event.h"
#include "protocol/protocol.h"
#include "server/vt4_server.h"
#include "config/config.h"

using vt4::config::CServiceConfig;
using vt4::protocol::CReplyBuffer;
using vt4::server::CRequestInfo;
using vt4::server::CRequestMessage;
using vt4::server::CVt4Server;
using vt4::server::CVt4ServerOptions;

namespace {
class TrivialCommand : public vt4::server::CVt4Command {
 public:
  void Execute(CRequestInfo&, const CRequestMessage&, CReplyBuffer& reply) override {
    reply.SetFailure(vt4::protocol::kRcSuccess);
  }
};
}  // namespace

int main(int argc, char** argv) {
  int workers = argc > 1 ? std::atoi(argv[1]) : 0;
  int accept_threads = argc > 2 ? std::atoi(argv[2]) : CServiceConfig::kDefaultAcceptThreadCount;
  std::string home = (std::filesystem::temp_directory_path() / "vt4bench_XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  std::ofstream(home + "/vintor4.ini")
      << "[Server]\nWorkThreadCount=" << workers << "\nRequestLogging=false\n";
  // Blocked before any thread exists, so every thread leaves them to sigwait below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int rc = 0;
  {
    CServiceConfig config;
    config.Load(home);
    CVt4ServerOptions o;
    o.tcp.bind_address = "127.0.0.1";
    o.accept_threads = accept_threads;
    CVt4Server server(0, config, o);
    server.Commands().Register(u"GET", std::make_unique<TrivialCommand>());
    vt4::platform::CEvent stop;
    if (!server.Listening() || !server.Start(&stop)) {
      rc = 1;
    } else {
      std::printf("%u\n", server.Port());
      std::fflush(stdout);
      int sig = 0;
      sigwait(&sigs, &sig);
      stop.Set();
      server.WaitMainThread(-1);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
