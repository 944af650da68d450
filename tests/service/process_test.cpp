// The vintor4 program itself: install and remove, debug mode, service mode, crash report and
// bad homes, each run as a child process in a private home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <vector>

#include "tests/common/test_home.h"

using vt4::test::Exists;
using vt4::test::ReadFile;
using vt4::test::TempHome;
using vt4::test::WaitFor;
using vt4::test::WriteFile;

extern char** environ;

namespace {

const std::string kProgram = VT4_BINARY_DIR "/service/vintor4";

// One run of the program with piped standard streams and an environment of our choice.
class Child {
 public:
  // Takes the test's own environment, drops the variables that steer the program, lets env
  // override the rest, and spawns the program with a pipe on each standard stream. The arguments
  // exclude the program name, which is put in front as argv[0].
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& program = kProgram) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of the child, which gets just the copies made on
    // 0, 1 and 2. If the child inherited the write end of its own input, EndInput would never show
    // it an end of file.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      std::string key = v.substr(0, v.find('='));
      // A test run may itself be started by systemd. An inherited INVOCATION_ID would then put the
      // program in service mode, so these five reach the child only when the test names them.
      if (key == "VINTOR4_HOME" || key == "VINTOR4_UNIT_DIR" || key == "VINTOR4_SYSTEMD_DIR" ||
          key == "NOTIFY_SOCKET" || key == "INVOCATION_ID" || env.count(key))
        continue;
      envs.push_back(v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers are taken once envs is complete, because a push_back that grows the vector
    // could move the strings and leave earlier pointers dangling.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Signals the test process blocks must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child holds its own copies of these ends. Closing them here lets the output pipes report
    // end of file once the child is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Drain reads until nothing is left, so on a blocking pipe it would hang for as long as a
    // quiet child stays alive.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // A failed ASSERT leaves the test early with the child still running, so it is killed and reaped
  // here. After a successful Wait the pid may already belong to another process, which is why
  // waited_ guards the kill.
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  pid_t pid() const { return pid_; }
  // The ASSERT returns from this function alone; the calling test goes on with the failure
  // recorded. An empty string writes zero bytes and passes, as the second case of the debug test
  // does.
  void Type(const std::string& s) {
    ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void EndInput() {
    close(in_);
    // The destructor skips negative descriptors, so the input is not closed twice.
    in_ = -1;
  }
  // Waits for the exit, up to a limit that only guards against a hang; the wait status.
  int Wait(int limit_ms = 60000) {
    int status = -1;
    bool done = WaitFor(
        [&] {
          // WNOHANG gives 0 while the child runs and its pid once it has ended. That call also
          // reaps it, so the status can be fetched one time only; the status is the raw one, to be
          // read with WIFEXITED or WIFSIGNALED.
          pid_t r = waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        limit_ms);
    if (done) waited_ = true;
    // What the child wrote before it ended still sits in the pipes, so a read after the exit picks
    // up the last of it.
    Drain();
    return done ? status : -1;
  }
  bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The text accumulates, so each call gives everything since the start and not just what is new.
  // That makes it fit for polling in WaitFor.
  const std::string& Out() {
    Drain();
    return out_text_;
  }
  const std::string& Err() {
    Drain();
    return err_text_;
  }
  // Processor time used so far, in clock ticks (utime + stime of /proc/<pid>/stat).
  long CpuTicks() {
    std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a closing one, so the
    // search for its end runs from the back. No parenthesis means the file could not be read, and
    // the result is -1.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::vector<std::string> fields;
    // Skips the parenthesis and the blank after it, so fields[0] is field 3 and field N is at
    // index N - 3: 14 is at 11 and 15 at 12.
    size_t at = close_paren + 2;
    while (at < stat.size()) {
      size_t sp = stat.find(' ', at);
      fields.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
  }

 private:
  // Moves whatever is waiting in both pipes to the stored texts. The loops end on 0 (end of file)
  // and on -1 (nothing there yet) alike, so it can be called at any time while the child runs.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) out_text_.append(buf, static_cast<size_t>(n));
    while ((n = read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// A home whose service listens on a port of the system's choosing, so runs never clash.
constexpr char kEphemeralIni[] = "[Server]\nPort=0\n";
void UseEphemeralPort(const TempHome& home) { WriteFile(home / "vintor4.ini", kEphemeralIni); }

// The -1 of a Wait that ran out of time fails here, and so does a death by signal. An exit code of
// 3 arrives as status 768, which is an exit but not a clean one.
bool ExitedCleanly(int status) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TodaysLog(const std::string& home) {
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char name[32];
  // tm_year counts from 1900 and tm_mon from 0, so 99 is written as 1999 and month 0 as 01. The
  // day is the local one.
  snprintf(name, sizeof name, "%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return home + "/LogFiles/" + name;
}

std::string AllLogs(const std::string& home) {
  std::string text;
  std::error_code ec;
  // With an error code the iterator of a missing folder is simply empty instead of throwing, so
  // tests can poll before the service has made LogFiles. The files come in no fixed order.
  for (const auto& e : std::filesystem::directory_iterator(home + "/LogFiles", ec))
    text += ReadFile(e.path());
  return text;
}

bool Logged(const std::string& home, const std::string& what) {
  return AllLogs(home).find(what) != std::string::npos;
}

// Log lines end in CR LF while the console prompt ends in LF alone; the tests search for these
// texts byte for byte.
constexpr char kStarted[] = "# Service started successfully.\r\n";
constexpr char kStopped[] = "# Service stopped successfully.\r\n";
constexpr char kPrompt[] = "To exit this program, press x and enter key.\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Verify(const std::string& unit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0)
    return "<none>";
  std::string cmd = "systemd-analyze verify '" + unit + "' 2>&1; echo \"rc=$?\"";
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<none>";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  return text;
}

// Lines of systemd-analyze that speak of our unit (it may warn about the host's own units).
std::string OurWarnings(const std::string& verify, const std::string& unit_path) {
  std::string ours;
  size_t at = 0;
  while (at < verify.size()) {
    size_t eol = verify.find('\n', at);
    // A last line without a newline is taken to the end of the text, and the loop then stops
    // instead of searching on from npos.
    std::string line = verify.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.find("orlane_vintor4") != std::string::npos ||
        line.find(unit_path) != std::string::npos)
      ours += line + "\n";
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return ours;
}

}  // namespace

TEST(Install, WritesAUnitThatSystemdAccepts) {
  // The service-account unit and the root one for impersonation; both sandboxed.
  for (bool impersonate : {false, true}) {
    TempHome units, home;
    // The blank in CachePath checks that paths in the unit are quoted. SaveFolders is a relative
    // name and must add no entry of its own, since the ReadWritePaths line below is compared to
    // its end.
    WriteFile(home / "vintor4.ini",
              "[Server]\nCachePath=/var/cache/vt4 test\n[ImageProcessing]\nSaveFolders=Saved\n");
    std::vector<std::string> args{"-install"};
    if (impersonate) args.push_back("-impersonate");
    Child c(args, {{"VINTOR4_UNIT_DIR", units.path()}, {"VINTOR4_HOME", home.path()}});
    ASSERT_TRUE(ExitedCleanly(c.Wait()));
    EXPECT_EQ(c.Err(), "Orlane Vintor 4 Service installed.\n");
    EXPECT_EQ(c.Out(), "");
    std::string unit = units / "orlane_vintor4.service";
    std::string text = ReadFile(unit);
    // The unit must name the real file, so symbolic links in the build path are resolved before
    // comparing.
    std::string real = std::filesystem::canonical(kProgram).string();
    // The minus before each path in ReadWritePaths tells systemd to ignore a folder that does not
    // exist.
    std::vector<std::string> lines{
        "Description=Orlane Vintor 4 Service",
        "ExecStart=\"" + real + "\"",
        "Restart=on-failure",
        "RestartSec=3",
        "StartLimitIntervalSec=100",
        "WantedBy=multi-user.target",
        "Environment=\"VINTOR4_HOME=" + home.path() + "\"",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "ReadWritePaths=\"-" + home.path() + "\" \"-/var/cache/vt4 test\""};
    if (!impersonate) lines.push_back("User=vintor4");
    // A newline on both sides makes each entry match a whole line, so a longer value that merely
    // starts the same way fails.
    for (const std::string& line : lines)
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    // With impersonation there must be no User line. Without it, the first User line must be the
    // vintor4 one; the loop above has already shown that line exists, so two npos values cannot
    // pass as equal.
    EXPECT_EQ(text.find("\nUser="), impersonate ? std::string::npos : text.find("\nUser=vintor4"));
    std::string verify = Verify(unit);
    if (verify == "<none>") GTEST_SKIP() << "systemd-analyze is not installed";
    EXPECT_NE(verify.find("rc=0"), std::string::npos) << verify;
    EXPECT_EQ(OurWarnings(verify, unit), "") << verify;
  }
}

TEST(Install, ProgramInAFolderWithSpecialCharacters) {
  // Blanks, specifiers and dollars are written so that systemd reads the path back; quotes and
  // backslashes cannot name a program in a unit, so the install refuses them.
  struct Case {
    const char* folder;
    // The folder as it must appear in ExecStart, or null when the install has to refuse it. In the
    // first case the percent sign is doubled, because systemd expands specifiers, while the blanks
    // and the dollar stay as they are.
    const char* exec;
  } cases[] = {
      {"my apps 100% $x", "my apps 100%% $x"},
      {"it's", nullptr},
      {"back\\slash", nullptr},
  };
  for (const auto& k : cases) {
    TempHome units, place;
    std::string folder = place / k.folder;
    std::filesystem::create_directory(folder);
    std::string program = folder + "/vintor4";
    // ExecStart takes the place the program runs from, so a copy is run inside the odd folder.
    std::filesystem::copy_file(kProgram, program);
    Child c({"-install"}, {{"VINTOR4_UNIT_DIR", units.path()}}, program);
    // A refused install exits with 0 as well; the message and the absent unit are what tell the
    // two outcomes apart.
    ASSERT_TRUE(ExitedCleanly(c.Wait()));
    std::string unit = units / "orlane_vintor4.service";
    if (!k.exec) {
      EXPECT_EQ(c.Err(), "CreateService failed - Invalid argument (22)\n") << k.folder;
      EXPECT_FALSE(Exists(unit)) << k.folder;
      continue;
    }
    EXPECT_EQ(c.Err(), "Orlane Vintor 4 Service installed.\n");
    EXPECT_NE(ReadFile(unit).find("ExecStart=\"" + place.path() + "/" + k.exec + "/vintor4\"\n"),
              std::string::npos)
        << ReadFile(unit);
    std::string verify = Verify(unit);
    if (verify == "<none>") continue;
    EXPECT_NE(verify.find("rc=0"), std::string::npos) << verify;
    EXPECT_EQ(OurWarnings(verify, unit), "") << verify;
  }
}

// Each row is one command line with the unit state before and after it. With -install and -remove
// together the install wins in either order. A repeated option or a word without a dash stops the
// run with no work and no message, and -silent hides failures as well as successes.
TEST(Install, OptionsAndMessages) {
  const std::string installed = "Orlane Vintor 4 Service installed.\n";
  struct Case {
    std::vector<std::string> args;
    bool installed_before;
    bool unit_after;
    std::string err;  // "*" followed by text: the message begins with that text
  } cases[] = {
      {{"-install"}, false, true, installed},
      {{"-install", "-remove"}, false, true, installed},
      {{"-remove", "-install"}, false, true, installed},
      {{"-debug", "-install"}, false, true, installed},
      {{"-silent", "-install"}, false, true, ""},
      {{"-install", "-install"}, false, false, ""},
      {{"install"}, false, false, ""},
      {{"-install", "a", "b"}, false, false, ""},
      {{"-install"}, true, true, "*CreateService failed - "},
      {{"-remove"}, true, false, "Orlane Vintor 4 Service removed.\n"},
      {{"-remove", "-silent"}, true, false, ""},
      {{"-remove"}, false, false, "*OpenService failed - "},
      {{"-remove", "-silent"}, false, false, ""},
      {{"-remove", "-debug"}, false, false, "*OpenService failed - "},
  };
  for (const auto& k : cases) {
    std::string what;
    for (const auto& a : k.args) what += a + " ";
    TempHome units, home;
    if (k.installed_before) {
      // The earlier install is a run of the program itself, silent and in the same unit folder, so
      // the row under test meets a unit the program really wrote.
      Child first({"-install", "-silent"}, {{"VINTOR4_UNIT_DIR", units.path()}});
      ASSERT_TRUE(ExitedCleanly(first.Wait()));
    }
    Child c(k.args, {{"VINTOR4_UNIT_DIR", units.path()}, {"VINTOR4_HOME", home.path()}});
    int status = c.Wait();
    EXPECT_TRUE(ExitedCleanly(status)) << what << status;
    EXPECT_EQ(Exists(units / "orlane_vintor4.service"), k.unit_after) << what;
    if (!k.err.empty() && k.err[0] == '*') {
      // A reverse search limited to position 0 can match only at the start, so this is a
      // begins-with test. substr(1) drops the star, and the system's error text after the prefix
      // is left open.
      EXPECT_EQ(c.Err().rfind(k.err.substr(1), 0), 0u) << what << c.Err();
    } else {
      EXPECT_EQ(c.Err(), k.err) << what;
    }
    EXPECT_EQ(c.Out(), "") << what;
    // Nothing of the service ran: no folders in the home.
    EXPECT_FALSE(Exists(home / "LogFiles")) << what;
  }
}

TEST(Install, MissingUnitFolder) {
  TempHome units;
  for (const char* option : {"-install", "-remove"}) {
    Child c({option}, {{"VINTOR4_UNIT_DIR", units / "none"}});
    EXPECT_TRUE(ExitedCleanly(c.Wait()));
    // Install and remove both stop at the folder, before the unit itself matters, and so give the
    // same message.
    EXPECT_EQ(c.Err().rfind("OpenSCManager failed - No such file or directory", 0), 0u) << c.Err();
  }
}

// With no NOTIFY_SOCKET or INVOCATION_ID passed on by Child, the program takes itself to be
// outside systemd. One unknown option is ignored and leads to the usage text, but the same one
// twice fails the parse, even though its name means nothing.
TEST(Entry, WithoutOptionsOutsideSystemdPrintsUsageAndExitsAtOnce) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
  } cases[] = {
      {{}, true},
      {{"-other"}, true},    // unknown options are ignored
      {{"-silent"}, false},  // silent shows nothing
      {{"install"}, false},  // a parse failure ends at once and shows nothing
      {{"-other", "-other"}, false},
  };
  for (const Case& k : cases) {
    TempHome home;
    Child c(k.args, {{"VINTOR4_HOME", home.path()}});
    EXPECT_TRUE(ExitedCleanly(c.Wait()));
    EXPECT_EQ(c.Err().rfind("usage: vintor4 -install", 0) == 0, k.usage) << c.Err();
    // A false usage flag alone would let some other message through, so the error text must then
    // be empty.
    if (!k.usage) {
      EXPECT_EQ(c.Err(), "");
    }
    EXPECT_EQ(c.Out(), "");
    EXPECT_FALSE(Exists(home / "LogFiles"));
  }
}

TEST(Debug, FreshHomeStartsAndStopsOnX) {
  struct Case {
    // Lines that must not stop the program: a capital X and a doubled x. The second case sends
    // none and checks that x with a CR LF ending is accepted.
    const char* before;
    const char* stop;
  } cases[] = {
      {"X\nxx\n", "x\n"},
      {"", "x\r\n"},
  };
  for (const auto& k : cases) {
    TempHome home;
    UseEphemeralPort(home);
    Child c({"-debug"}, {{"VINTOR4_HOME", home.path()}});
    // The folders are checked only after the started line, as that is the sign that start-up is
    // finished.
    ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); })) << AllLogs(home.path());
    for (const char* f :
         {"LogFiles", "TempFiles", "Cache", "Cache/nocache", "Frame", "Command", "Command/Images"})
      EXPECT_TRUE(std::filesystem::is_directory(home / f)) << f;
    c.Type(k.before);
    c.Type(k.stop);
    EXPECT_TRUE(ExitedCleanly(c.Wait()));
    // The prompt appears once at the start and again after each line that is not the exit command.
    // "X\nxx\n" has two newlines, so three prompts are expected; the empty text gives one.
    EXPECT_EQ(Count(c.Out(), kPrompt), 1 + Count(k.before, "\n")) << c.Out();
    std::string log = ReadFile(TodaysLog(home.path()));
    // The log must open with the UTF-8 byte order mark, ahead of its first line.
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(log.find(kStarted), std::string::npos) << log;
    EXPECT_NE(log.find(kStopped), std::string::npos) << log;
    EXPECT_LT(log.find(kStarted), log.find(kStopped));
    EXPECT_EQ(c.Err(), "");
  }
}

TEST(Debug, SignalsStopIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempHome home;
    UseEphemeralPort(home);
    Child c({"-debug"}, {{"VINTOR4_HOME", home.path()}});
    // A signal sent before the program has set up its handling would have its default action and
    // kill it, so the test waits for the started line first.
    ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); }));
    kill(c.pid(), sig);
    // A clean exit means code 0, so the program must catch the signal and shut down, not die of
    // it.
    EXPECT_TRUE(ExitedCleanly(c.Wait())) << sig;
    EXPECT_TRUE(Logged(home.path(), kStopped)) << sig << AllLogs(home.path());
  }
}

TEST(Debug, EndOfInputDoesNotSpin) {
  TempHome home;
  UseEphemeralPort(home);
  Child c({"-debug"}, {{"VINTOR4_HOME", home.path()}});
  ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); }));
  c.EndInput();
  // Idle for about a second after the end of input: a spinning reader would use all of it.
  long before = c.CpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long after = c.CpuTicks();
  ASSERT_GE(before, 0);
  // With the usual 100 ticks a second the limit is 25, a quarter of the idle second; a reader that
  // spins on end of file would use close to 100.
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 4)
      << "ticks used while idle: " << after - before;
  // A program that had ended would use no time either, so it must still be running and must not
  // have logged a stop. End of input is not an exit command.
  EXPECT_TRUE(c.Running());
  EXPECT_FALSE(Logged(home.path(), kStopped));
  kill(c.pid(), SIGTERM);
  EXPECT_TRUE(ExitedCleanly(c.Wait()));
  EXPECT_TRUE(Logged(home.path(), kStopped));
}

TEST(ServiceMode, ReportsReadyAndStoppingToSystemd) {
  TempHome home;
  UseEphemeralPort(home);
  std::string sock = home / "notify";
  // On a datagram socket each recv returns one whole message, so READY=1 and STOPPING=1 cannot run
  // together into one read.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the closing zero, which the zeroed addr supplies.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.data(), sock.size());
  // Bound before the child starts, or its first message would find no receiver.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Thirty seconds at most for each message. A recv that times out gives -1, which becomes an
  // empty string below and fails the comparison instead of hanging the test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Child c({}, {{"VINTOR4_HOME", home.path()},
               {"NOTIFY_SOCKET", sock},
               {"INVOCATION_ID", "0123456789abcdef"}});
  char buf[128];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1");
  ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); }));
  kill(c.pid(), SIGTERM);
  n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "STOPPING=1");
  EXPECT_TRUE(ExitedCleanly(c.Wait()));
  EXPECT_TRUE(Logged(home.path(), kStopped));
  // The exit prompt belongs to debug mode; as a service the program writes nothing to standard
  // output.
  EXPECT_EQ(c.Out(), "");
  close(fd);
}

// The same empty command line prints the usage text outside systemd; this one variable, without a
// notify socket, is enough to run the service.
TEST(ServiceMode, InvocationIdAloneRunsTheService) {
  TempHome home;
  UseEphemeralPort(home);
  Child c({}, {{"VINTOR4_HOME", home.path()}, {"INVOCATION_ID", "0123456789abcdef"}});
  ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); }));
  c.EndInput();  // standard input means nothing to the service
  kill(c.pid(), SIGINT);
  EXPECT_TRUE(ExitedCleanly(c.Wait()));
  EXPECT_TRUE(Logged(home.path(), kStopped));
}

TEST(CrashReport, WrittenBesideTheProgramThenTheSignalEndsIt) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
  };
  // No core files from the re-raised signals.
  rlimit no_core{0, 0};
  // Children inherit the limit, so setting it once in the test process covers every run below.
  setrlimit(RLIMIT_CORE, &no_core);
  for (const auto& k : cases) {
    TempHome home;
    UseEphemeralPort(home);
    Child c({"-debug"}, {{"VINTOR4_HOME", home.path()}});
    ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); }));
    kill(c.pid(), k.sig);
    int status = c.Wait();
    // WTERMSIG means something only for a death by signal, so the test stops here otherwise. The
    // program must die of the signal it was sent, not exit with a code after writing the dump.
    ASSERT_TRUE(WIFSIGNALED(status)) << k.name << " " << status;
    EXPECT_EQ(WTERMSIG(status), k.sig) << k.name;
    std::string dump = ReadFile(home / "vintor4.dmp");
    EXPECT_NE(dump.find("signal: " + std::to_string(k.sig) + " (" + k.name + ")\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("thread: "), std::string::npos) << dump;
    // A signal sent with kill comes from no faulting access, so there is no address to compare and
    // just the start of the line is checked.
    EXPECT_NE(dump.find("address: 0x"), std::string::npos) << dump;
    EXPECT_NE(dump.find("backtrace:\n"), std::string::npos) << dump;
  }
}

TEST(BadHome, StartsWithDefaultsAndStops) {
  std::string binary(1 << 20, '\0');
  // A fixed pattern and not random data, so a failing run can be repeated with the same bytes.
  // Each byte is the low eight bits of the shifted product: byte 0 is 0 and byte 1 is 187.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    // Whether the log can be written in this home. Where it cannot, the prompt and a clean exit
    // are all that is checked.
    bool log;
  } cases[] = {
      // Each ini still names port 0 somewhere, so parallel runs never clash on a port.
      {"binary ini",
       [&](const std::string& h) { WriteFile(h + "/vintor4.ini", binary + "\n" + kEphemeralIni); },
       true},
      {"huge ini",
       [](const std::string& h) {
         std::string big = kEphemeralIni;
         big += "[ImageProcessing]\nAvailableCommands=";
         // 50u << 20 is 52428800, so this one value is 50 MiB of digits. The port comes before it
         // in the file.
         big.append(50u << 20, '7');
         WriteFile(h + "/vintor4.ini", big);
       },
       true},
      {"malformed ini",
       [](const std::string& h) {
         // Several faults at once: a section without its bracket, an empty key, an unclosed quote,
         // a negative count and a cache path that cannot be made under /proc. A proper [Server]
         // section in between still sets the port.
         WriteFile(h + "/vintor4.ini",
                   "[Server\n=\n[ThumbnailRule]\nRule0=\";\n[Server]\nPort=0\nCacheSubFolders=-5\n"
                   "CachePath=/proc/none\n");
       },
       true},
      {"log folder is a file",
       [](const std::string& h) {
         WriteFile(h + "/vintor4.ini", kEphemeralIni);
         WriteFile(h + "/LogFiles", "x");
       },
       false},
      {"log on a full disk",
       [](const std::string& h) {
         WriteFile(h + "/vintor4.ini", kEphemeralIni);
         std::filesystem::create_directory(h + "/LogFiles");
         // Opening /dev/full works but every write to it fails for lack of space, so the log
         // breaks at its first line and not at the open.
         std::filesystem::create_symlink("/dev/full", TodaysLog(h));
       },
       false},
      {"unreadable folders",
       [](const std::string& h) {
         WriteFile(h + "/vintor4.ini", kEphemeralIni);
         // LogFiles is left out of the list, so the started and stopped lines can still be written
         // and checked.
         for (const char* f : {"TempFiles", "Cache", "Frame", "Command"}) {
           std::filesystem::create_directory(h + "/" + f);
           chmod((h + "/" + f).c_str(), 0);
         }
       },
       true},
  };
  for (const auto& k : cases) {
    TempHome home;
    k.make(home.path());
    Child c({"-debug"}, {{"VINTOR4_HOME", home.path()}});
    // The console prompt shows the service has come up.
    ASSERT_TRUE(WaitFor([&] { return c.Out().find(kPrompt) != std::string::npos; })) << k.name;
    if (k.log) {
      ASSERT_TRUE(WaitFor([&] { return Logged(home.path(), kStarted); })) << k.name;
    }
    c.Type("x\n");
    EXPECT_TRUE(ExitedCleanly(c.Wait())) << k.name;
    if (k.log) {
      EXPECT_TRUE(Logged(home.path(), kStopped)) << k.name;
    }
  }
}

namespace {

// A systemctl stand-in first on PATH: it notes every call and answers is-active from a list.
struct FakeSystemd {
  TempHome dir;
  FakeSystemd(const std::string& states) {
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::create_directory(dir / "run");
    // One answer a line: the nth is-active call gets line n, with the count kept in a file because
    // each call is a new process. "active\ninactive\n" answers active with exit code 0, then
    // inactive with 3; past the end the answer stays inactive.
    WriteFile(dir / "states", states);
    // Each call is noted with its arguments before it is answered. An enable prints "boom" and
    // exits with 1 if a file fail_enable lies in the folder, which a test makes after this
    // constructor; the other commands succeed.
    WriteFile(
        dir / "bin/systemctl",
        "#!/bin/sh\n"
        "d='" +
            dir.path() +
            "'\n"
            "echo \"$*\" >> \"$d/calls\"\n"
            "if [ \"$1\" = is-active ]; then\n"
            "  n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
            "  s=$(sed -n \"${n}p\" \"$d/states\"); [ -n \"$s\" ] || s=inactive\n"
            "  echo \"$s\"; [ \"$s\" = active ] && exit 0; exit 3\n"
            "fi\n"
            "if [ \"$1\" = enable ] && [ -e \"$d/fail_enable\" ]; then echo boom >&2; exit 1; fi\n"
            "exit 0\n");
    // Without the execute bit the search along PATH would pass over this script and could reach
    // the machine's real systemctl.
    chmod((dir / "bin/systemctl").c_str(), 0755);
    // Never a real account on the test machine: useradd notes its call and makes nothing.
    WriteFile(dir / "bin/useradd",
              "#!/bin/sh\necho \"useradd $*\" >> '" + dir.path() + "/calls'\nexit 0\n");
    chmod((dir / "bin/useradd").c_str(), 0755);
    std::filesystem::create_directory(dir / "home");
  }
  // Made for Child, whose env replaces inherited values of the same name. The folder with the
  // scripts goes first on PATH so that they are found before the real tools, and the old PATH
  // follows because the scripts need cat and sed.
  std::map<std::string, std::string> Env(const std::string& units) {
    const char* path = getenv("PATH");
    // An account that exists, so the install hands the home to it instead of making one.
    return {{"VINTOR4_UNIT_DIR", units},
            {"VINTOR4_SYSTEMD_DIR", dir / "run"},
            {"VINTOR4_HOME", dir / "home"},
            {"VINTOR4_SERVICE_USER", "nobody"},
            {"PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  std::string Calls() { return ReadFile(dir / "calls"); }
};

}  // namespace

TEST(Systemd, InstallReloadsAndEnables) {
  TempHome units;
  FakeSystemd systemd("");
  Child c({"-install"}, systemd.Env(units.path()));
  EXPECT_TRUE(ExitedCleanly(c.Wait()));
  EXPECT_EQ(c.Err(), "Orlane Vintor 4 Service installed.\n");
  // Comparing the whole record checks the order, reload before enable, and also that nothing else
  // was called: nobody exists, so there is no useradd.
  EXPECT_EQ(systemd.Calls(), "daemon-reload\nenable --quiet orlane_vintor4.service\n");
}

// The service account: made with useradd when missing (a failure is shown and the install
// goes on), and given the folders the service writes when it exists.
TEST(Systemd, InstallMakesTheAccountAndHandsItTheHome) {
  {
    TempHome units;
    FakeSystemd systemd("");
    auto env = systemd.Env(units.path());
    env["VINTOR4_SERVICE_USER"] = "vt4-no-such-account";
    Child c({"-install"}, env);
    EXPECT_TRUE(ExitedCleanly(c.Wait()));
    // The useradd script succeeds but makes no account. The install still reports a failure, so it
    // must look at more than the exit code, and it goes on to write and enable the unit.
    EXPECT_EQ(c.Err(), "Orlane Vintor 4 Service installed.\nuseradd vt4-no-such-account failed\n");
    EXPECT_EQ(systemd.Calls(),
              "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
              "/usr/sbin/nologin --comment vintor4 image service vt4-no-such-account\n"
              "daemon-reload\nenable --quiet orlane_vintor4.service\n");
    EXPECT_NE(ReadFile(units / "orlane_vintor4.service").find("\nUser=vt4-no-such-account\n"),
              std::string::npos);
  }
  // Only root may give files to another user. The part above has already run, so an ordinary user
  // still gets that much checked.
  if (geteuid() != 0) GTEST_SKIP() << "handing folders to another account needs root";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  TempHome units;
  FakeSystemd systemd("");
  WriteFile(systemd.dir / "home/vintor4.ini", "[Server]\n");
  // Starts as readable by its owner alone, so the test can see exactly which bit the install adds.
  chmod((systemd.dir / "home/vintor4.ini").c_str(), 0600);
  Child c({"-install"}, systemd.Env(units.path()));
  EXPECT_TRUE(ExitedCleanly(c.Wait()));
  EXPECT_EQ(c.Err(), "Orlane Vintor 4 Service installed.\n");
  for (const char* sub : {"LogFiles", "TempFiles", "Cache", "Cache/nocache"}) {
    struct stat st {};
    // These folders did not exist before the run, so the install must both make them and hand them
    // over; a missing one ends the test here.
    ASSERT_EQ(stat((systemd.dir / "home/" + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << sub;
  }
  // The private ini stays private, but the service's group reads it.
  struct stat st {};
  ASSERT_EQ(stat((systemd.dir / "home/vintor4.ini").c_str(), &st), 0);
  // The mask removes the file type bits. From 0600 to 0640 just the group's read bit is added, and
  // other users still get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
}

// A failed enable does not undo the install: the unit stays and the exit code is 0. The tool's own
// "boom" comes before the program's line, and -silent hides both.
TEST(Systemd, FailedEnableIsShownUnlessSilent) {
  struct Case {
    bool silent;
    const char* err;
  } cases[] = {
      {false,
       "Orlane Vintor 4 Service installed.\nboom\nsystemctl enable orlane_vintor4.service "
       "failed\n"},
      {true, ""},
  };
  for (const auto& k : cases) {
    TempHome units;
    FakeSystemd systemd("");
    WriteFile(systemd.dir / "fail_enable", "");
    std::vector<std::string> args{"-install"};
    if (k.silent) args.push_back("-silent");
    Child c(args, systemd.Env(units.path()));
    EXPECT_TRUE(ExitedCleanly(c.Wait()));
    EXPECT_EQ(c.Err(), k.err);
    EXPECT_TRUE(Exists(units / "orlane_vintor4.service"));
  }
}

TEST(Systemd, RemoveStopsARunningServiceFirst) {
  const std::string removed = "Orlane Vintor 4 Service removed.\n";
  struct Case {
    // What is-active answers, call by call. A service that is inactive at first is never told to
    // stop. After the stop request, deactivating means ask again and inactive means stopped, while
    // a second active counts as a failed stop.
    const char* states;
    std::string err;
    std::string calls;
  } cases[] = {
      {"inactive\n", removed,
       "is-active orlane_vintor4.service\ndisable --quiet orlane_vintor4.service\ndaemon-reload\n"},
      {"active\ndeactivating\ninactive\n", "\nOrlane Vintor 4 Service stopped.\n" + removed,
       "is-active orlane_vintor4.service\nstop --no-block orlane_vintor4.service\n"
       "is-active orlane_vintor4.service\nis-active orlane_vintor4.service\n"
       "disable --quiet orlane_vintor4.service\ndaemon-reload\n"},
      {"active\nactive\n", "\nOrlane Vintor 4 Service failed to stop.\n" + removed,
       "is-active orlane_vintor4.service\nstop --no-block orlane_vintor4.service\n"
       "is-active orlane_vintor4.service\ndisable --quiet orlane_vintor4.service\ndaemon-reload\n"},
  };
  for (const auto& k : cases) {
    TempHome units;
    // A bare section header is enough, as the removal depends on the file being there and not on
    // what it says.
    WriteFile(units / "orlane_vintor4.service", "[Unit]\n");
    FakeSystemd systemd(k.states);
    Child c({"-remove"}, systemd.Env(units.path()));
    EXPECT_TRUE(ExitedCleanly(c.Wait())) << k.states;
    EXPECT_EQ(c.Err(), k.err) << k.states;
    EXPECT_EQ(systemd.Calls(), k.calls) << k.states;
    // The unit goes in each case, even when the service failed to stop.
    EXPECT_FALSE(Exists(units / "orlane_vintor4.service"));
  }
}
