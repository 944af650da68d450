/*
 * Turns stop requests from outside into one event and runs the service between Start and Stop.
 * RunDebug and ServiceMain both create the event, start a signal thread, hand the event to the
 * service, start it, wait and stop it. Signals are read from a signalfd on an ordinary thread, so
 * their callbacks are not bound by the limits of signal handlers. Debug mode adds ConsoleThread as
 * a second source of the stop, while service mode reports its state through CNotifier.
 */
#include "service/service_main.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/vt4_service.h"

namespace vt4::service {
namespace {

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// StartedBySystemd reads the same variable, so it has to be asked before a notifier is
// constructed.
CNotifier::CNotifier() {
  const char* path = getenv("NOTIFY_SOCKET");
  // Only a socket path ('/...') or an abstract name ('@...') is a valid target.
  if (path && (path[0] == '/' || path[0] == '@') && strlen(path) < sizeof(sockaddr_un::sun_path))
    socket_path_ = path;
  unsetenv("NOTIFY_SOCKET");
}

bool CNotifier::Send(const char* state) const {
  if (socket_path_.empty()) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  // An abstract socket name starts with a zero byte, written as '@' in the variable. Its length
  // counts exactly: "@abc" is sent as 4 name bytes, since trailing zeros would belong to the name.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  ssize_t n =
      sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  close(fd);
  return n == static_cast<ssize_t>(strlen(state));
}

CSignalThread::CSignalThread(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Blocking comes first: an unblocked signal would take its default action instead of waiting in
  // the signalfd. The new thread inherits the mask. On failure fd_ stays -1 and Valid() is false.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      int r = platform::WaitAnyReadable({quit_.fd(), fd_}, -1);
      // Index 1 is the signalfd; the quit event or a failed wait ends the thread.
      if (r != 1) return;
      signalfd_siginfo info{};
      // Reads until the queue is empty. The descriptor is non-blocking, or the last read would
      // hang and quit_ would go unseen.
      while (read(fd_, &info, sizeof info) == sizeof info)
        on_signal_(static_cast<int>(info.ssi_signo));
    }
  });
}

// The thread uses fd_, so it is joined before the descriptor is closed.
CSignalThread::~CSignalThread() {
  quit_.Set();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool StartedBySystemd() {
  const char* id = getenv("INVOCATION_ID");
  const char* sock = getenv("NOTIFY_SOCKET");
  return (id && *id) || (sock && *sock);
}

void ConsoleThread(int in_fd, int out_fd, platform::CEvent* stop) {
  static constexpr char kPrompt[] = "To exit this program, press x and enter key.\n";
  constexpr size_t kMaxLine = 256;
  WriteAll(out_fd, kPrompt, sizeof kPrompt - 1);
  // Kept across reads, because one line may arrive in several pieces and one read may hold several
  // lines.
  std::string line;
  bool too_long = false;
  char buf[256];
  for (;;) {
    int r = platform::WaitAnyReadable({stop->fd(), in_fd}, -1);
    if (r != 1) return;  // stopped elsewhere, or the wait failed
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // end of input: read no more, the service runs on
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\n') {
        // Input without a newline stops growing the line at 256 characters.
        if (line.size() < kMaxLine)
          line.push_back(c);
        else
          too_long = true;
        continue;
      }
      if (!too_long && (line == "x" || line == "x\r")) {
        stop->Set();
        return;
      }
      line.clear();
      too_long = false;
      WriteAll(out_fd, kPrompt, sizeof kPrompt - 1);
    }
  }
}

int RunDebug(CVt4NtService& service) {
  platform::CEvent stop;
  if (!stop.Valid()) return 0;
  // A closed terminal (SIGHUP) also ends the session cleanly.
  CSignalThread signals({SIGTERM, SIGINT, SIGHUP}, [&stop](int) { stop.Set(); });
  service.SetStopEvent(&stop);
  std::thread console(ConsoleThread, STDIN_FILENO, STDOUT_FILENO, &stop);
  service.Start(0, nullptr);
  stop.Wait(-1);
  service.Stop();
  console.join();  // it ends once the stop event is set
  // The event is a local variable, so the service must let go of it before this function returns.
  service.SetStopEvent(nullptr);
  return 0;
}

int ServiceMain(CVt4NtService& service, int argc, char** argv) {
  CNotifier notifier;
  platform::CEvent stop;
  if (!stop.Valid()) return 0;
  // SIGHUP asks nothing of this service: it is taken and ignored, as other controls are.
  CSignalThread signals({SIGTERM, SIGINT, SIGHUP}, [&](int sig) {
    if (sig == SIGHUP) return;
    notifier.Send("STOPPING=1");
    stop.Set();
  });
  notifier.Send("READY=1");
  service.SetStopEvent(&stop);
  service.Start(argc, argv);
  while (!stop.Wait(1000)) {
  }
  // Also covers a stop that did not come from a signal; after SIGTERM or SIGINT it repeats the
  // message.
  notifier.Send("STOPPING=1");
  service.Stop();
  service.SetStopEvent(nullptr);
  return 0;
}

}  // namespace vt4::service
