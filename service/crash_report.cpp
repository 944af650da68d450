/*
 * Writes a short text report when a fatal signal arrives, then lets that signal end the process.
 * InstallCrashReport does the work that needs the heap in advance: it copies the path into a fixed
 * buffer, warms up backtrace() and gives the calling thread an alternate stack before it registers
 * OnCrash. OnCrash formats through Out with stack memory and write(2), and finishes in Reraise. An
 * alternate stack belongs to one thread, so other threads call InstallCrashStackForThread
 * themselves.
 */
#include "service/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace vt4::service {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Filled once at start: the handler may not allocate.
char g_path[PATH_MAX + 64];
volatile sig_atomic_t g_in_handler = 0;

// Small writers that use nothing but write(2).
struct Out {
  int fd;
  // write may take only part of the text, so the loop goes on from where it stopped. An error
  // drops the rest, as the handler has nowhere to report it.
  void Text(const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
      ssize_t w = write(fd, s, n);
      if (w <= 0) return;
      s += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Digits are filled in from the end of the buffer; the do-while makes 0 print as "0". 255 in
  // base 16 gives "0xff". A 64-bit value needs at most 20 decimal digits, or 16 hexadecimal ones
  // plus the prefix, so 32 bytes are enough.
  void Number(unsigned long long v, unsigned base) {
    char buf[32];
    int i = sizeof buf - 1;
    buf[i] = 0;
    do {
      buf[--i] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && i > 0);
    if (base == 16) {
      buf[--i] = 'x';
      buf[--i] = '0';
    }
    Text(buf + i);
  }
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// A signal is blocked while its own handler runs, so after restoring the default action it must be
// unblocked, or raise would leave it pending.
void Reraise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void OnCrash(int sig, siginfo_t* info, void*) {
  if (g_in_handler) {  // a fault while reporting one
    Reraise(sig);
    return;
  }
  g_in_handler = 1;
  int saved = errno;
  int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd >= 0) {
    Out o{fd};
    o.Text("vintor4 crash report\nsignal: ");
    o.Number(static_cast<unsigned>(sig), 10);
    o.Text(" (");
    o.Text(SignalName(sig));
    o.Text(")\ncode: ");
    o.Number(static_cast<unsigned>(info ? info->si_code : 0), 10);
    o.Text("\naddress: ");
    o.Number(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    o.Text("\nprocess: ");
    o.Number(static_cast<unsigned long long>(getpid()), 10);
    o.Text("\nthread: ");
    o.Number(static_cast<unsigned long long>(syscall(SYS_gettid)), 10);
    o.Text("\nbacktrace:\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
  }
  errno = saved;
  Reraise(sig);
}

}  // namespace

namespace {

// One alternate stack per thread, given back when the thread ends.
struct AltStack {
  static constexpr size_t kSize = 64 * 1024;  // the handler and backtrace() fit in it
  void* memory = nullptr;
  // The stack is switched off before it is freed; otherwise the kernel would keep pointing at
  // released memory for a later signal on this thread.
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(memory);
  }
};
thread_local AltStack t_alt_stack;

}  // namespace

void InstallCrashStackForThread() {
  if (t_alt_stack.memory) return;
  stack_t ss{};
  ss.ss_sp = malloc(AltStack::kSize);
  if (!ss.ss_sp) return;
  ss.ss_size = AltStack::kSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(ss.ss_sp);
    return;
  }
  // Stored only after sigaltstack accepted the memory, so the destructor frees just what was
  // registered. After a failure the handler runs on the thread's normal stack.
  t_alt_stack.memory = ss.ss_sp;
}

bool InstallCrashReport(const std::string& base_name, const std::string& folder) {
  std::string dir = folder.empty() ? platform::ProgramFolder() : folder;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  std::string path = platform::JoinPath(dir, base_name + ".dmp");
  // The terminating zero must fit too. A path that is too long returns before any handler is
  // installed.
  if (path.size() >= sizeof g_path) return false;
  memcpy(g_path, path.c_str(), path.size() + 1);
  // The first backtrace() loads the unwinder, which allocates: do it now, not in the handler.
  void* warm[4];
  backtrace(warm, 4);
  InstallCrashStackForThread();
  struct sigaction sa {};
  sa.sa_sigaction = OnCrash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // With an empty mask a different crash signal can still interrupt the handler, the case
  // g_in_handler catches.
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  // The call stands before "&& ok", so one failure does not keep the remaining signals from being
  // registered.
  for (int sig : kSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
  return ok;
}

std::string CrashReportPath() { return g_path; }

}  // namespace vt4::service
