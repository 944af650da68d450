/*
 * Starts the programs that the end-to-end tests run against and builds the nginx configuration
 * they need. Spawn is the one place that launches a process. The gateway and nginx Start methods
 * prepare arguments or files, go through Spawn and then wait for the port, so a true result means
 * the program accepts connections. The process id kept by Spawn is what waiting, stopping and
 * killing work on. The Sample functions only return configuration text, which a caller can pass to
 * the nginx Start as its site.
 */
#include "tests/e2e/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"

extern char** environ;

namespace vt4::test {
namespace {}  // namespace

// A test that leaves early on a failed assertion still ends its child here.
CChildProcess::~CChildProcess() { Stop(); }

bool CChildProcess::Spawn(const std::vector<std::string>& argv_text, const std::string& log,
                          const std::vector<std::string>& env_extra) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : env_extra) env_text.push_back(e);
  // These arrays point into the strings of env_text and args, so both must be complete before the
  // pointers are taken and stay untouched until the spawn call returns.
  std::vector<char*> env, argv;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> args = argv_text;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Close-on-exec keeps this descriptor itself out of the child, which gets the log only as its
  // descriptors 1 and 2. Append mode keeps the output of an earlier run when a test starts the
  // program again.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group, so a signal sent to the test's own group,
  // such as Ctrl-C, does not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  // The p variant searches PATH for a name without a slash, such as "nginx". Failure comes back as
  // the return value.
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool CChildProcess::WaitListening(uint16_t port) { return WaitUntilListening(&pid_, port); }

void CChildProcess::Stop() { TerminateChild(&pid_); }

void CChildProcess::Kill() {
  // The check matters because kill with -1 would signal every process the user may signal, and
  // with 0 the test's own group.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // Reaps the child, so no zombie remains and the id can be forgotten.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool CGatewayProcess::Start(const std::string& home, const std::string& root,
                            const std::vector<std::string>& extra, const std::string& log) {
  port_ = UnusedPort();
  std::vector<std::string> argv = {VT4_GATEWAY_BINARY,
                                   "--home",
                                   home,
                                   "--root",
                                   root,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Spawn(argv, log) && WaitListening(port_);
}

bool CNginxProcess::Start(const std::string& prefix, const std::string& site, uint16_t port) {
  prefix_ = prefix;
  std::filesystem::create_directories(prefix + "/logs");
  std::filesystem::create_directories(prefix + "/temp");
  // The temporary stream closes at the end of this statement, so the site is on disk before nginx
  // reads it.
  std::ofstream(prefix + "/site.conf", std::ios::trunc) << site;
  std::ofstream conf(prefix + "/nginx.conf", std::ios::trunc);
  conf << "user www-data;\nworker_processes 2;\npid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/logs/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
       << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n"
       << "  keepalive_requests 1000000;\n";
  // Moves nginx's scratch folders under the prefix; "proxy" gives proxy_temp_path
  // PREFIX/temp/proxy.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << prefix << "/temp/" << t << ";\n";
  conf << "  include " << prefix << "/site.conf;\n}\n";
  // Flushes the file now; the stream would otherwise stay open past the spawn and nginx could read
  // a partial configuration.
  conf.close();
  // With "daemon off;" nginx stays in the foreground, so the spawned id remains that of the master
  // process.
  return Spawn({"nginx", "-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"},
               prefix + "/logs/console.log") &&
         WaitListening(port);
}

std::string CNginxProcess::ErrorLog() const {
  return ReadFile(prefix_ + "/logs/error.log") + ReadFile(prefix_ + "/logs/console.log");
}

std::string SampleSite(uint16_t listen_port, const std::string& docs, const std::string& cache,
                       uint16_t gateway_port) {
  return SampleSiteOn("127.0.0.1:" + std::to_string(listen_port), docs, cache, gateway_port);
}

std::string SampleSiteOn(const std::string& listen, const std::string& docs,
                         const std::string& cache, uint16_t gateway_port) {
  std::string site = ReadFile(std::string(VT4_SOURCE_DIR) + "/samples/nginx/vintor4-site.conf");
  ReplaceAll(&site, "listen 80;", "listen " + listen + ";");
  // The pattern ends in a slash, so |cache| is given without one and gets it back here.
  ReplaceAll(&site, "/srv/vintor4/Cache/", cache + "/");
  ReplaceAll(&site, "/srv/www", docs);
  ReplaceAll(&site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(gateway_port));
  return site;
}

std::string SampleMicrocache(uint16_t listen_port, const std::string& site_socket,
                             const std::string& folder, const std::string& lifetime) {
  std::string front =
      ReadFile(std::string(VT4_SOURCE_DIR) + "/samples/nginx/vintor4-microcache.conf");
  ReplaceAll(&front, "listen 80;", "listen 127.0.0.1:" + std::to_string(listen_port) + ";");
  ReplaceAll(&front, "unix:/run/nginx-vintor4.sock", "unix:" + site_socket);
  ReplaceAll(&front, "/var/lib/nginx/vintor4", folder);
  // For example "300s" turns "200 1s;" into "200 300s;".
  if (!lifetime.empty()) ReplaceAll(&front, "200 1s;", "200 " + lifetime + ";");
  return front;
}

}  // namespace vt4::test
