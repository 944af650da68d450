/*
 * Runs one pagesnap child process for a worker and exchanges short messages with it over a socket
 * pair. Start spawns the child, SendRequest asks for a capture, and WaitResponse waits for the
 * answer, the child's end or the time-out. End asks the child to exit, kills what remains of its
 * process group, reaps it and removes its profile. The process id, socket, pidfd and capture count
 * belong together: Start sets them and Forget clears them.
 */
#include "capture/page_snap_sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "capture/snap_exchange.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/win_error.h"

extern char** environ;

namespace vt4::capture {

using config::CServiceConfig;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitWaitMs = 3000;

// The variable can only shorten the wait: "5000" gives 5000, while a missing, non-numeric, zero or
// negative value, or one of 60000 and more, gives 60000.
int WaitMsFromEnvironment() {
  const char* text = std::getenv("VINTOR4_PAGESNAP_WAIT_MS");
  int ms = text ? std::atoi(text) : 0;
  return ms > 0 && ms < 60000 ? ms : 60000;
}

// Never negative, because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

CPageSnapSync::CPageSnapSync(uint32_t thread_id, CServiceConfig& config)
    : thread_id_(thread_id), config_(config), wait_ms_(WaitMsFromEnvironment()) {}

CPageSnapSync::~CPageSnapSync() { End(); }

std::string CPageSnapSync::ProgramPath() const {
  std::string path = platform::JoinPath(config_.ProgramFolder(), "pagesnap");
  if (Executable(path)) return path;
  // A packaged install keeps its home elsewhere (VINTOR4_HOME) and pagesnap beside vintor4.
  std::string exe = platform::ProgramPath();
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos) {
    std::string beside = exe.substr(0, slash) + "/pagesnap";
    if (Executable(beside)) return beside;
  }
  // With no executable found, the first path is still returned, so the spawn in Start fails and
  // reports the reason.
  return path;
}

bool CPageSnapSync::Alive() {
  if (process_ <= 0) return false;
  bool ended;
  // A pidfd becomes readable when its process ends. Neither test reaps the child: its id and group
  // stay reserved until End has killed the group.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    ended = poll(&p, 1, 0) > 0;
  } else {
    siginfo_t info{};
    // With WNOHANG, a zero si_pid means the child is still running; a failed waitid counts as
    // ended.
    ended =
        waitid(P_PID, id_t(process_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }
  if (!ended) return true;
  End();
  return false;
}

uint32_t CPageSnapSync::Start() {
  End();
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message, and still
  // reports end of file when the other side closes.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return platform::WinErrorFromErrno(errno);

  const std::string program = ProgramPath();
  std::vector<std::string> args = {"pagesnap",
                                   "-tid",
                                   std::to_string(thread_id_),
                                   "-tmp",
                                   config_.TempFolder(),
                                   "-fd",
                                   std::to_string(capture::kChildSocketFd)};
  auto add = [&args](const char* option, const std::string& value) {
    if (value.empty()) return;
    args.push_back(option);
    args.push_back(value);
  };
  add("-browser", config_.PageSnapBrowser());
  add("-user", config_.PageSnapUser());
  add("-proxy", config_.PageSnapProxy());
  // The pointers are taken after the last push_back, since a growing args would move its strings
  // and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only the socket is handed down; the console stays ours. The service blocks and ignores
  // signals that pagesnap must see with their default meaning, and pagesnap leads a process
  // group of its own so that its browser can be ended with it.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added: closing the higher descriptors before this copy is made
  // could close pair[1] itself. The copy does not inherit close-on-exec and so survives into
  // pagesnap.
  posix_spawn_file_actions_adddup2(&files, pair[1], capture::kChildSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&files, capture::kChildSocketFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // The child's end must be closed here too, or WaitResponse would never see end of file when
  // pagesnap goes.
  close(pair[1]);
  // posix_spawn returns its error number, so rc is converted and not errno.
  if (rc != 0) {
    close(pair[0]);
    return platform::WinErrorFromErrno(rc);
  }
  process_ = pid;
  socket_ = pair[0];
  // The child is not yet reaped, so its id cannot have been reused. Where the call fails, pidfd_
  // is -1 and Alive and End fall back to waitid.
  pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
  capture_count_ = 0;
  return 0;
}

bool CPageSnapSync::SendRequest() {
  if (socket_ < 0) return false;
  // Notices left from the idle time go to the log first.
  char buf[capture::kMaxNotice];
  for (;;) {
    ssize_t n = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    // Other waiting messages are dropped, so a late response to an earlier request is not taken
    // for the answer to this one.
    if (buf[0] == capture::kNotice) LogNotice(buf + 1, size_t(n - 1));
  }
  const char message = capture::kRequest;
  // MSG_NOSIGNAL turns a closed socket into a false result where SIGPIPE would otherwise be
  // raised.
  return send(socket_, &message, 1, MSG_NOSIGNAL) == 1;
}

CPageSnapSync::Answer CPageSnapSync::WaitResponse(int timeout_ms) {
  if (socket_ < 0) return Answer::kEnded;
  // A fixed deadline keeps notices from extending the wait: with 60000 ms allowed, a notice after
  // 20000 leaves 40000.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[capture::kMaxNotice];
  for (;;) {
    pollfd p{socket_, POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Answer::kTimedOut;
    if (r < 0) return Answer::kEnded;
    ssize_t n = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of file: pagesnap is gone, noticed at once rather than after the time-out.
    if (n <= 0) return Answer::kEnded;
    if (n == 1 && buf[0] == capture::kResponse) return Answer::kResponse;
    if (buf[0] == capture::kNotice) LogNotice(buf + 1, size_t(n - 1));
  }
}

void CPageSnapSync::LogNotice(const char* text, size_t size) {
  std::string line(text, size);
  // Line ends and other control characters become blanks, so one notice cannot spread over several
  // log lines.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  config_.Log().WriteMessage("# pagesnap %u: %s\r\n", thread_id_, line.c_str());
}

void CPageSnapSync::End() {
  if (process_ <= 0) return;
  if (socket_ >= 0) {
    const char message = capture::kExit;
    if (send(socket_, &message, 1, MSG_NOSIGNAL) == 1) {
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (poll(&p, 1, kExitWaitMs) < 0 && errno == EINTR) {
        }
      } else {
        // Without a pidfd the child is polled every 20 ms, up to 150 times. WNOWAIT leaves it
        // unreaped for the group kill below.
        for (int waited = 0; waited < kExitWaitMs; waited += 20) {
          siginfo_t info{};
          if (waitid(P_PID, id_t(process_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid != 0)
            break;
          usleep(20000);
        }
      }
    }
  }
  // The group is still ours until pagesnap is reaped: whatever is left in it (pagesnap itself
  // after the grace time, or a browser it could not end) goes now.
  kill(-process_, SIGKILL);
  int status = 0;
  while (waitpid(process_, &status, 0) < 0 && errno == EINTR) {
  }
  // Browser helpers that left the group (crashpad) still name the profile.
  const std::string profile = capture::ProfileFolder(process_);
  // The processes go first, as a live one could write into the profile while it is being removed.
  // The folder is found by process id, so Forget must come last.
  capture::KillProcessesUsing(profile);
  capture::RemoveTree(profile);
  Forget();
}

void CPageSnapSync::Forget() {
  if (socket_ >= 0) close(socket_);
  if (pidfd_ >= 0) close(pidfd_);
  // The cleared values make a second End return at once and keep the descriptors from being closed
  // twice.
  socket_ = pidfd_ = -1;
  process_ = 0;
  capture_count_ = 0;
}

}  // namespace vt4::capture
