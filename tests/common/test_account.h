// A throw-away local account for tests that need one (impersonation): made with useradd and
// chpasswd, removed by a guard process even when the test process dies. Needs root.
#pragma once
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vt4::test {

// Runs a program, waits, returns its exit code (-1 when it could not run).
inline int RunProgram(const std::vector<std::string>& argv,
                      const std::string& input = std::string()) {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty() &&
      write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(in[1]);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// /etc/passwd is locked while another test adds or removes its account: try again.
inline bool RunRetrying(const std::vector<std::string>& argv,
                        const std::string& input = std::string()) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (RunProgram(argv, input) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string RandomText(size_t n) {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// A child process that removes the test account once this process ends in any way, a crash
// included: it waits for the end of a pipe whose other end only this process holds.
class CAccountGuard {
 public:
  explicit CAccountGuard(const std::string& user) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const std::string tool = "/usr/sbin/userdel";
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(user.c_str()), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      close(p[1]);
      char c;
      while (read(p[0], &c, 1) != 0 && errno == EINTR) {
      }
      for (int attempt = 0; attempt < 200; ++attempt) {
        const pid_t child = fork();
        if (child == 0) {
          const int devnull = open("/dev/null", O_WRONLY);
          dup2(devnull, 1);
          dup2(devnull, 2);
          execv(argv[0], argv);
          _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) break;
        // 0: removed; 6: no such account (it was never made).
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 6)) break;
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      _exit(0);
    }
    close(p[0]);
    if (pid_ > 0)
      fd_ = p[1];
    else
      close(p[1]);
  }
  // Removes the account now and waits until it is gone.
  ~CAccountGuard() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The account with a random name and password.
class CTestAccount {
 public:
  // |prefix| starts the name; empty user() after a failure.
  explicit CTestAccount(const std::string& prefix = "vt4t") {
    const std::string user = prefix + std::to_string(getpid()) + RandomText(6);
    password_ = "Pw-" + RandomText(14);
    guard_ = std::make_unique<CAccountGuard>(user);
    if (!guard_->ok()) return;
    if (!RunRetrying({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s",
                      "/usr/sbin/nologin", user}))
      return;
    if (!RunRetrying({"/usr/sbin/chpasswd"}, user + ":" + password_ + "\n")) return;
    const passwd* pw = getpwnam(user.c_str());
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    user_ = user;
  }
  // Removes the account and waits until it is gone.
  ~CTestAccount() { guard_.reset(); }
  bool ok() const { return !user_.empty(); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::unique_ptr<CAccountGuard> guard_;
  std::string user_, password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace vt4::test
