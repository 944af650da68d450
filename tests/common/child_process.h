// Waiting for and ending the server processes a test starts.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/net_util.h"

extern "C" char** environ;

namespace vt4::test {

// This process's environment for a child, with |name| set to |value| in place of its own.
inline std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + value);
  return env;
}

// True once loopback |port| accepts a connection. False after |limit_ms|, or at once when the
// child |*pid| has ended (then reaped, and *pid set to -1).
inline bool WaitUntilListening(pid_t* pid, uint16_t port, int limit_ms = 10000) {
  for (int waited = 0; waited<limit_ms&& * pid> 0; waited += 20) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    int status;
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// SIGTERM, up to |grace_ms| for the child to end, then SIGKILL; always reaped, *pid set to -1.
inline void TerminateChild(pid_t* pid, int grace_ms = 10000) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status;
  for (int waited = 0; waited < grace_ms; waited += 20) {
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
}

// The text of a /proc file, empty when the process has gone (a read then fails with ESRCH,
// which a stream iterator would throw).
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace vt4::test
