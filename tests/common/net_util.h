// Loopback sockets, private folders and descriptor counts for the server tests.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_folder.h"
#include "tests/common/wait_for.h"

namespace vt4::test {

// The shared temporary folder under the name the server tests use.
using TempDir = TempFolder;

// What this process's descriptors lead to, one per line, to show what a leak check found.
inline std::string OpenFds() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " " + (n > 0 ? std::string(target, size_t(n)) : "?") + "\n";
    }
    closedir(d);
  }
  return out;
}

inline int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// A listening loopback socket on a port the kernel picks (written to |port|); -1 on failure.
inline int ListenLoopback(uint16_t* port, int backlog = 64) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Marks |port| as handed out to this process with a file naming its pid; false when a live
// process holds it. Test programs run side by side, and a port that bind found free stays free
// only until one of them binds it: without the mark two of them could pick the same port, and
// the one that lost would find the other's server answering in place of its own.
inline bool ClaimPort(uint16_t port) {
  static constexpr char kFolder[] = "/tmp/vt4-test-ports";
  mkdir(kFolder, 01777);
  const std::string path = std::string(kFolder) + "/" + std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(getpid());
      const bool written = write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
      close(fd);
      return written;
    }
    if (errno != EEXIST) return true;  // no marks possible here: the bind check alone
    char text[16] = {};
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) continue;
    const ssize_t n = read(in, text, sizeof text - 1);
    close(in);
    const pid_t holder = n > 0 ? pid_t(atoi(text)) : 0;
    // Empty: being written by its holder just now.
    if (holder <= 0 || kill(holder, 0) == 0 || errno == EPERM) return false;
    unlink(path.c_str());  // its process has ended
  }
  return false;
}

// A loopback port that was free a moment ago and that no other test process has been given,
// for a program that binds it itself (and binds it again when the test restarts it). It lies
// below the kernel's range of ephemeral ports: a port from that range can meanwhile become the
// local end of some test's client connection, and the restarted server could no longer bind it.
inline uint16_t UnusedPort() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  if (low <= 2048) low = 32768;
  static thread_local uint32_t seed =
      static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const uint16_t port =
        static_cast<uint16_t>(1024 + (seed >> 8) % static_cast<uint32_t>(low - 1024));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free && ClaimPort(port)) return port;
  }
  uint16_t port = 0;
  int fd = ListenLoopback(&port, 1);
  if (fd >= 0) close(fd);
  return port;
}

// |receive_buffer| > 0 sets a small receive window before the handshake (a slow reader).
inline int Connect(uint16_t port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}
inline bool SendAll(int fd, const std::vector<uint8_t>& v) {
  return SendAll(fd, v.data(), v.size());
}

// Reads until the peer closes or resets (or |ms| pass); what arrived goes to |out|.
// Result: 0 closed, 1 reset, 2 timed out.
inline int ReadUntilClosed(int fd, std::vector<uint8_t>* out, int ms = 10000) {
  uint8_t buf[65536];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return 2;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0) return 0;
    if (r < 0) return errno == ECONNRESET ? 1 : 0;
    if (out) out->insert(out->end(), buf, buf + r);
  }
}

// True when nothing arrives and the connection stays open for |ms|.
inline bool StaysOpen(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

inline void ResetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace vt4::test
