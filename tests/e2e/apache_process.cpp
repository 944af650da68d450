/*
 * Runs an apache2 of its own for a test and speaks plain HTTP to a loopback port over raw sockets.
 * Starting the server writes a fresh httpd.conf under its root folder, spawns the process in the
 * foreground and waits for the port to listen, so requests belong after a successful start.
 * One-shot requests read until the peer closes, while the kept-open connection cuts replies apart
 * by Content-Length. The helpers at the end open a folder to the server's account and read a
 * process's descriptors and memory from /proc.
 */
#include "tests/e2e/apache_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/child_process.h"

namespace vt4::test {
namespace {

// The HTTP tests read small answers as they come: no Nagle delay on what they send.
int ConnectLoopback(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
// by the peer into a false return; without it SIGPIPE would end the test process.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads more bytes into |into|; false at end of stream, error or time-out.
bool ReadMore(int fd, std::string* into, int timeout_ms) {
  // The time-out covers one wait, not the whole reply: each chunk that arrives gives the next call
  // a full timeout_ms again.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  into->append(chunk, size_t(n));
  return true;
}

// Status line and headers of |head| (without the blank line).
void ParseHead(const std::string& head, HttpReply* r) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  // In "HTTP/1.1 200 OK" the code starts at index 9 and ends at 12, so a shorter line leaves the
  // status as it was.
  if (line.rfind("HTTP/", 0) == 0 && line.size() >= 12) r->status = std::atoi(line.c_str() + 9);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so lookups must use "content-length" or "vary". A header
    // sent twice keeps its last value.
    for (auto& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    r->headers[name] = v == std::string::npos ? std::string() : line.substr(v);
  }
}

std::string ModuleLine(const char* name, const char* file) {
  return std::string("LoadModule ") + name + " " + VT4_HTTPD_MODULES + "/" + file + "\n";
}

}  // namespace

CApacheProcess::CApacheProcess(const std::string& root, const std::string& docs,
                               const std::string& home, const std::string& mpm)
    : root_(root), docs_(docs), home_(home), mpm_(mpm) {
  std::filesystem::create_directories(root_);
}

CApacheProcess::~CApacheProcess() { Stop(); }

// False means that the spawn failed or the port never came up. Each call takes a new port, so a
// port read before a restart is stale.
bool CApacheProcess::Start() {
  port_ = UnusedPort();
  const std::string mpm_settings =
      mpm_ == "prefork"
          ? "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\nMaxRequestWorkers 8\n"
          // One child, so that leak checks see every request in one process.
          : "StartServers 1\nServerLimit 1\nThreadsPerChild 40\nMaxRequestWorkers 40\n"
            "MinSpareThreads 1\nMaxSpareThreads 80\nMaxConnectionsPerChild 0\n";
  std::ofstream conf(root_ + "/httpd.conf", std::ios::trunc);
  // The mpm name builds both halves of its line: "prefork" loads mpm_prefork_module from
  // mod_mpm_prefork.so. Requests are served as www-data, so that account needs access to the
  // documents and results.
  conf << "ServerRoot " << root_ << "\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << ModuleLine(("mpm_" + mpm_ + "_module").c_str(), ("mod_mpm_" + mpm_ + ".so").c_str())
       << ModuleLine("authz_core_module", "mod_authz_core.so")
       << ModuleLine("mime_module", "mod_mime.so") << ModuleLine("dir_module", "mod_dir.so")
       << "LoadModule vintor4_module " << VT4_APACHE_MODULE << "\n"
       << mpm_settings << "User www-data\nGroup www-data\nServerName 127.0.0.1\n"
       << "PidFile " << root_ << "/httpd.pid\nDefaultRuntimeDir " << root_ << "\n"
       << "ErrorLog " << root_ << "/error.log\nLogLevel warn\n"
       << "TypesConfig /etc/mime.types\nKeepAliveTimeout 30\nMaxKeepAliveRequests 0\n"
       << "DocumentRoot " << docs_ << "\nDirectoryIndex index.html\n"
       << "<Directory />\n  Require all denied\n</Directory>\n"
       << "<Directory " << docs_ << ">\n  Require all granted\n</Directory>\n";
  // Closed here so that the whole configuration is on disk before the server reads it.
  conf.close();

  // The pointers in env point into these strings, so env_text must stay unchanged until the spawn.
  std::vector<std::string> env_text = EnvironmentWith("VINTOR4_HOME", home_);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string conf_path = root_ + "/httpd.conf";
  int out = open((root_ + "/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // FOREGROUND keeps httpd from detaching; the spawned pid is then the parent that Stop() ends and
  // Children() looks for.
  char arg0[] = "apache2", d[] = "-d", f[] = "-f", fg[] = "-DFOREGROUND";
  char* argv[] = {arg0, d, root_.data(), f, conf_path.data(), fg, nullptr};
  // A group of its own: on shutdown httpd signals its whole process group, which must not
  // take the test with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  // The result is the error number itself, not -1 with errno.
  int rc = posix_spawnp(&pid, "apache2", &fa, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out);
  if (rc != 0) return false;
  pid_ = pid;
  if (!WaitUntilListening(&pid_, port_)) return false;
  // The children start their filters after the listener is up; give them a moment.
  for (int j = 0; j < 100 && Children().empty(); ++j)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still true if no child was seen within about a second (100 waits of 10 ms).
  return true;
}

void CApacheProcess::Stop() { TerminateChild(&pid_); }

// Finds direct children only, by comparing the parent pid of each process in /proc with pid_.
std::vector<pid_t> CApacheProcess::Children() const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers, such as "self", become 0 and are skipped.
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "812 (apache2) S 790" gives state S and parent 790. A process that has
    // ended meanwhile reads as empty text and is skipped.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(text.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_)
      out.push_back(p);
  }
  closedir(d);
  return out;
}

std::string CApacheProcess::ErrorLog() const {
  std::ifstream in(root_ + "/error.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads until the peer closes or falls silent for timeout_ms, so a request that leaves the
// connection open costs that full wait. Without a complete head the reply stays at its defaults.
// The body is kept as sent, with any chunk framing still in it.
HttpReply HttpRaw(uint16_t port, const std::string& raw, int timeout_ms) {
  HttpReply r;
  int fd = ConnectLoopback(port);
  if (fd < 0) return r;
  std::string bytes;
  if (SendAll(fd, raw))
    while (ReadMore(fd, &bytes, timeout_ms)) {
    }
  close(fd);
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  ParseHead(bytes.substr(0, end), &r);
  r.body = bytes.substr(end + 4);
  return r;
}

// "Connection: close" makes the server end the stream, which is how HttpRaw() knows the reply is
// complete. Entries of |extra| are whole header lines without their line end.
HttpReply Http(uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& extra) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extra) raw += h + "\r\n";
  return HttpRaw(port, raw + "\r\n");
}

CHttpConnection::CHttpConnection(uint16_t port) : port_(port) {}
CHttpConnection::~CHttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool CHttpConnection::Open() {
  if (fd_ >= 0) return true;
  fd_ = ConnectLoopback(port_);
  // Leftover bytes belong to an earlier connection and would be taken for the start of the next
  // reply.
  pending_.clear();
  return fd_ >= 0;
}

bool CHttpConnection::Get(const std::string& target, HttpReply* reply) {
  *reply = HttpReply{};
  if (!Open()) return false;
  if (!SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(fd_, &pending_, 20000)) return false;
  ParseHead(pending_.substr(0, end), reply);
  // A missing Content-Length counts as 0 and gives an empty body.
  size_t length = size_t(atol(reply->Header("content-length").c_str()));
  // With the blank line at offset 200 and a length of 50, this waits for 254 bytes.
  while (pending_.size() < end + 4 + length)
    if (!ReadMore(fd_, &pending_, 20000)) return false;
  reply->body = pending_.substr(end + 4, length);
  // Removes just this reply; bytes beyond it stay for the next Get().
  pending_.erase(0, end + 4 + length);
  return true;
}

bool GrantWebServer(const std::string& folder) {
  // The "d:" entry is a default that files created later inherit, so results written after this
  // call are readable too. Capital X adds execute to folders, not to plain files.
  const std::string command = "setfacl -R -m u:www-data:rX -m d:u:www-data:rX '" + folder + "'";
  return system(command.c_str()) == 0;
}

int DescriptorCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  // A process that is gone or may not be inspected gives -1, which keeps it apart from a count of
  // 0.
  return ec ? -1 : n;
}

// Takes the number from a line such as "VmRSS: 5120 kB"; -1 if the process or the line is absent.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

}  // namespace vt4::test
