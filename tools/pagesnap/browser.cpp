/*
 * Starts and ends one headless Chromium process that is driven over a pair of pipes. Ensure does
 * the whole start: it finds the program, picks the account, makes an empty profile folder, probes
 * in a child process what that account may do, and launches, if need be a second time without the
 * sandbox. A launch counts as done once the browser has answered a first command. Process id and
 * pipe belong together: Reap and Stop clear both, and a process whose pipe is broken is replaced
 * at the next Ensure.
 */
#include "tools/pagesnap/browser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/snap_exchange.h"

namespace vt4::tools::pagesnap {

namespace {

using Status = CDevToolsPipe::Status;

constexpr auto kCloseGrace = std::chrono::seconds(2);

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Chromium puts its shared memory in /dev/shm; a small one (containers) makes it crash, so it
// then uses its temporary folder instead, as Debian's own launcher decides.
bool SmallDevShm() {
  // Free space counts, not the size of the mount: 16384 free blocks of 4096 bytes are 64 MiB,
  // below the 1 GiB bound, so the answer is true. A /dev/shm that cannot be examined counts as
  // small.
  struct statvfs st;
  if (statvfs("/dev/shm", &st) != 0) return true;
  return uint64_t(st.f_bavail) * st.f_frsize < (uint64_t(1) << 30);
}

std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

CBrowser::CBrowser(BrowserSettings settings, std::function<void(const std::string&)> notice)
    : settings_(std::move(settings)), notice_(std::move(notice)) {}

CBrowser::~CBrowser() { Stop(); }

// A setting with a slash is taken as a path and not searched for; a bare name is looked up in the
// PATH folders in order, and the first executable regular file wins.
std::string CBrowser::Locate(const std::string& setting) {
  if (!setting.empty()) {
    if (setting.find('/') != std::string::npos) return IsExecutableFile(setting) ? setting : "";
  }
  const std::string name = setting.empty() ? "chromium" : setting;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty and relative PATH entries are passed over, so the search does not depend on the
    // current folder: with /a::b:/c only /a and /c are tried.
    if (!dir.empty() && dir[0] == '/' && IsExecutableFile(dir + "/" + name))
      return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

bool CBrowser::ResolveAccount(Failure* failure) {
  switch_user_ = geteuid() == 0;
  if (!switch_user_) return true;  // not root: Chromium runs as we do
  const std::string name = settings_.user.empty() ? "nobody" : settings_.user;
  errno = 0;
  passwd* pw = getpwnam(name.c_str());
  if (!pw) {
    *failure = {"USER", "the account " + name + " for Chromium does not exist"};
    return false;
  }
  if (pw->pw_uid == 0) {
    *failure = {"USER", "Chromium is never run as root, and " + name + " is a root account"};
    return false;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  return true;
}

// As the account Chromium runs under: can it use the profile folder (every folder above it
// must let it through), and may it make the user namespaces Chromium's own sandbox needs
// (Debian ships no setuid helper)?
CBrowser::Probe CBrowser::ProbeAccount() const {
  // A child does the test because giving up root cannot be undone. Its exit code carries the
  // answer: 0 for a sandbox, 1 for no namespaces, 2 for an account that cannot be taken on or a
  // profile it cannot use.
  pid_t child = fork();
  if (child < 0) return Probe::kNoSandbox;
  if (child == 0) {
    // Groups go first and the uid last: once setuid has given root up, the other two calls would
    // be refused.
    if (switch_user_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
      _exit(2);
    if (access(settings_.profile.c_str(), R_OK | W_OK | X_OK) != 0) _exit(2);
    // The user namespace comes first, as it gives the child the capabilities that making the other
    // two takes.
    if (unshare(CLONE_NEWUSER) != 0) _exit(1);
    if (unshare(CLONE_NEWPID | CLONE_NEWNET) != 0) _exit(1);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Probe::kNoSandbox;
  return WEXITSTATUS(status) == 0   ? Probe::kSandbox
         : WEXITSTATUS(status) == 2 ? Probe::kNoProfile
                                    : Probe::kNoSandbox;
}

bool CBrowser::Ensure(Deadline deadline, Failure* failure) {
  if (Running() && pipe_.IsOpen()) return true;
  // A set process id does not show that Chromium lives, because it stays until the process is
  // collected. With a broken pipe the browser is of no use, so it goes before a new one starts.
  if (Running()) Reap(true);
  const std::string program = Locate(settings_.program);
  if (program.empty()) {
    *failure = {"NOCH", settings_.program.empty()
                            ? "Chromium was not found: no chromium on PATH (install Debian's "
                              "chromium or name the program in PageSnapBrowser)"
                            : "Chromium was not found: PageSnapBrowser names no program (" +
                                  settings_.program + ")"};
    return false;
  }
  if (!ResolveAccount(failure)) return false;

  // The account must be known by now, since the folder is handed to uid_ and gid_, and the folder
  // must exist before the probe tests access to it.
  if (!MakeProfile(failure)) return false;
  const Probe probe = ProbeAccount();
  if (probe == Probe::kNoProfile) {
    *failure = {"PROF", "the account " + settings_.user + " cannot use the browser profile " +
                            settings_.profile + " (a folder above it is closed to it: set TMPDIR)"};
    capture::RemoveTree(settings_.profile);
    return false;
  }
  const bool sandbox = probe == Probe::kSandbox;
  if (!sandbox && !sandbox_notice_done_) {
    notice_("Chromium runs without its sandbox: this machine does not let " +
            std::string(switch_user_ ? settings_.user : "this account") + " make user namespaces");
    sandbox_notice_done_ = true;
  }
  std::string why;
  Status s = Launch(program, sandbox, deadline, &why);
  if (s == Status::kOk) return true;
  // Only a browser that ended by itself gets a second try, within the same deadline; a timeout or
  // an error answer is final.
  if (s == Status::kClosed && sandbox && Clock::now() < deadline) {
    // The namespaces can be made but Chromium's sandbox still would not start (seccomp, a
    // missing mount): once more without it, and the log says so.
    notice_("Chromium did not start with its sandbox (" + why + "); starting it without");
    sandbox_notice_done_ = true;
    if (!MakeProfile(failure)) return false;
    if (Launch(program, false, deadline, &why) == Status::kOk) return true;
  }
  *failure = {"BRWS", "Chromium did not start (" + program + ": " + why + ")"};
  capture::RemoveTree(settings_.profile);
  return false;
}

bool CBrowser::MakeProfile(Failure* failure) {
  const std::string& profile = settings_.profile;
  capture::RemoveTree(profile);
  if (mkdir(profile.c_str(), 0700) != 0 ||
      (switch_user_ && chown(profile.c_str(), uid_, gid_) != 0)) {
    *failure = {"PROF", Errno(("the browser profile folder " + profile).c_str())};
    return false;
  }
  return true;
}

CDevToolsPipe::Status CBrowser::Launch(const std::string& program, bool sandbox, Deadline deadline,
                                       std::string* why) {
  const std::string& profile = settings_.profile;
  std::vector<std::string> args = {
      program, "--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile,
      "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-crash-reporter", "--disable-breakpad", "--disable-extensions",
      "--disable-default-apps", "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
      // Every browser context opens a window whose omnibox
      // pop-ups are web pages of their own: two more renderers
      // per capture, for nothing headless would show.
      "--disable-features=Translate,MediaRouter,OptimizationHints,"
      "WebUIOmniboxPopup,WebUIOmniboxAimPopup",
      "--password-store=basic", "--hide-scrollbars", "--mute-audio"};
  if (!settings_.proxy.empty()) args.push_back("--proxy-server=" + settings_.proxy);
  if (SmallDevShm()) args.push_back("--disable-dev-shm-usage");
  if (!sandbox) args.push_back("--no-sandbox");
  args.push_back("about:blank");

  // The environment is built anew, not passed on: home, configuration, cache and temporary files
  // point into the profile folder, and only the variables named below are carried over.
  std::vector<std::string> env = {"HOME=" + profile, "XDG_CONFIG_HOME=" + profile + "/config",
                                  "XDG_CACHE_HOME=" + profile + "/cache", "TMPDIR=" + profile};
  for (const char* keep : {"PATH", "LANG", "LC_ALL", "TZ", "FONTCONFIG_FILE", "FONTCONFIG_PATH"})
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  // These arrays point into args and env, so neither may change from here on. Made before the
  // fork, they spare the child any allocation.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Chromium reads commands from descriptor 3 and writes answers to 4.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *why = Errno("pipe");
    return Status::kFailed;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = Errno("pipe");
    close(in[0]);
    close(in[1]);
    return Status::kFailed;
  }
  const char* browser_log = getenv("VINTOR4_PAGESNAP_BROWSER_LOG");
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    *why = Errno("fork");
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return Status::kFailed;
  }
  if (child == 0) {
    // Stays in pagesnap's process group, so that the service can end it with pagesnap.
    int r = fcntl(in[0], F_DUPFD_CLOEXEC, 10), w = fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    // Both ends were first copied to 10 or above, for a pipe end may already be number 3 or 4. If
    // out[1] were 3, the first dup2 would close it; if in[0] were 3, dup2 onto itself would leave
    // close-on-exec set and Chromium would lose the pipe.
    if (r < 0 || w < 0 || dup2(r, 3) != 3 || dup2(w, 4) != 4) _exit(126);
    int null = open("/dev/null", O_RDWR);
    int err = browser_log ? open(browser_log, O_WRONLY | O_CREAT | O_APPEND, 0600) : null;
    // The log is opened before the change of account, so it may lie where only pagesnap can write;
    // if that fails, /dev/null takes its place.
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(err < 0 ? null : err, 2) != 2)
      _exit(126);
    // This also closes the copies made above, leaving Chromium its standard streams and the two
    // pipe ends.
    close_range(5, ~0U, 0);
    if (switch_user_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
      _exit(126);
    if (switch_user_ && (getuid() == 0 || geteuid() == 0)) _exit(126);
    // Set after the change of account, which clears it; pagesnap's end ends the browser.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If pagesnap ended between the fork and the prctl, no signal would come any more; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(126);
    if (chdir(profile.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent gives up the child's ends: while it held out[1] itself, a read would never report
  // that Chromium has ended, nor that execve failed.
  close(in[0]);
  close(out[1]);
  pid_ = child;
  pipe_.Attach(in[1], out[0]);
  Json version;
  Status s = pipe_.Call("Browser.getVersion", Json::object(), {}, deadline, &version);
  if (s == Status::kOk) return s;
  *why = s == Status::kTimedOut      ? "no answer on the DevTools pipe in time"
         : s == Status::kClosed      ? "it ended before it answered"
         : s == Status::kInterrupted ? "called off"
                                     : "its first answer was an error";
  Reap(true);
  return s;
}

void CBrowser::Stop() {
  if (!Running()) return;
  if (pipe_.IsOpen()) {
    // A clean close writes nothing we keep, but lets Chromium end its helpers itself.
    pipe_.Post("Browser.close", Json::object());
    const Deadline until = After(kCloseGrace);
    while (Clock::now() < until) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // If the loop above collected the process, pid_ is 0 and Reap is left out, which is why its
  // other clean-up is repeated below.
  if (pid_ > 0) Reap(true);
  pipe_.Close();
  capture::KillProcessesUsing(settings_.profile);
  capture::RemoveTree(settings_.profile);
}

// The wait has no time limit, which SIGKILL keeps short; if a signal breaks it off, it is taken up
// again.
void CBrowser::Reap(bool kill_first) {
  if (pid_ > 0) {
    if (kill_first) kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  pipe_.Close();
  capture::KillProcessesUsing(settings_.profile);
}

}  // namespace vt4::tools::pagesnap
