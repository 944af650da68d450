// The pieces of the service host that run inside one process: the unit text, the console, the
// readiness messages, the signal thread and the start/stop order over a private home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "config/config.h"
#include "service/service_main.h"
#include "service/vt4_service.h"
#include "tests/common/test_home.h"

using vt4::service::CUnitOptions;
using vt4::service::CVt4NtService;

using vt4::test::ReadFile;
using vt4::test::TempHome;
using vt4::test::WaitFor;

namespace {

// Builds unit texts and checks single settings in them, types into a console thread over pipes,
// receives readiness messages on a socket bound here, signals its own process, and runs whole
// starts and stops in a temporary home. Line reads one setting from a unit text and gives
// "<absent>" for a missing key, which keeps it apart from a key with an empty value. Console owns
// the pipes, the stop event and the thread for one test. Work on other threads is awaited by
// polling with WaitFor. VINTOR4_HOME and NOTIFY_SOCKET belong to the whole process, so the tests
// that set them clear them again for those that follow.
std::string Line(const std::string& text, const std::string& key) {
  // The leading line break ties the match to the start of a line, so a key that merely ends in the
  // wanted name is passed over. A key on the very first line of the text would not be found.
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  // Skips the line break, the key and the equals sign: for "\nType=notify" the start is at + 4 +
  // 2, the "n" of the value.
  size_t start = at + key.size() + 2;
  // Without a closing line break find gives npos, and substr then cuts the oversized count to the
  // end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// Runs ConsoleThread over pipes.
struct Console {
  // The test writes to in[1] and reads from out[0]; the console thread holds the other two ends.
  int in[2], out[2];
  vt4::platform::CEvent stop;
  std::thread thread;
  // Set after ConsoleThread has returned, so a test can tell a console that ended from one that
  // was only asked to stop.
  std::atomic<bool> ended{false};
  Console() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    // Started in the body because the pipes must exist first and ended, declared after thread,
    // must already be initialized.
    thread = std::thread([this] {
      vt4::service::ConsoleThread(in[0], out[1], &stop);
      ended = true;
    });
  }
  ~Console() {
    // The event comes before the join, or a console still waiting for input would block it. The
    // descriptors are closed last because the thread uses them until it returns.
    stop.Set();
    thread.join();
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
  }
  void Type(const std::string& s) {
    ASSERT_EQ(write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void EndInput() {
    close(in[1]);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another descriptor.
    in[1] = -1;
  }
  std::string text;
  // Prompts written so far.
  size_t Prompts() {
    char buf[4096];
    ssize_t n;
    int flags = fcntl(out[0], F_GETFL);
    // Non-blocking, so that the read loop ends once the pipe is drained instead of waiting for
    // output that may never come.
    fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // Counts over everything gathered since the console began, so repeated polling gives a running
    // total and a prompt split between two reads is still counted once.
    size_t count = 0;
    for (size_t at = text.find("press x"); at != std::string::npos;
         at = text.find("press x", at + 1))
      ++count;
    return count;
  }
};

}  // namespace

TEST(UnitFile, HoldsTheServiceSettings) {
  unsetenv("VINTOR4_HOME");
  CVt4NtService s;
  EXPECT_EQ(s.UnitName(), "orlane_vintor4.service");
  std::string text =
      s.UnitText(CVt4NtService::kDisplayName, CVt4NtService::kDescription, "/opt/vintor4/vintor4");
  EXPECT_EQ(Line(text, "Description"), "Orlane Vintor 4 Service");
  EXPECT_EQ(Line(text, "ExecStart"), "\"/opt/vintor4/vintor4\"");
  EXPECT_EQ(Line(text, "Restart"), "on-failure");
  EXPECT_EQ(Line(text, "RestartSec"), "3");
  EXPECT_EQ(Line(text, "StartLimitIntervalSec"), "100");
  EXPECT_EQ(Line(text, "WantedBy"), "multi-user.target");
  EXPECT_EQ(Line(text, "Type"), "notify");
  EXPECT_EQ(Line(text, "Environment"), "<absent>");
}

TEST(UnitFile, ProgramPathIsQuotedAndLineBreaksRefused) {
  CVt4NtService s;
  // A null exec means the whole unit text must come back empty. A percent sign is doubled instead
  // of refused, since systemd would otherwise expand it as a specifier.
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/srv/my apps/vintor4", "\"/srv/my apps/vintor4\""},
      {"/srv/100%/vintor4", "\"/srv/100%%/vintor4\""},
      {"/srv/a\"b/vintor4", nullptr},
      {"/srv/a\\b/vintor4", nullptr},
      {"/srv/it's/vintor4", nullptr},
      {"/srv/x\nExecStartPre=/bin/evil", nullptr},
      {"/srv/x\r/vintor4", nullptr},
  };
  for (const auto& k : cases) {
    std::string text =
        s.UnitText(CVt4NtService::kDisplayName, CVt4NtService::kDescription, k.program);
    if (k.exec) {
      EXPECT_EQ(Line(text, "ExecStart"), k.exec) << k.program;
    } else {
      EXPECT_EQ(text, "") << k.program;
    }
  }
  setenv("VINTOR4_HOME", "/srv/home 1", 1);
  // The quotes surround the whole assignment; unquoted, systemd would split it at the space in the
  // path.
  EXPECT_EQ(Line(s.UnitText("n", "d", "/p"), "Environment"), "\"VINTOR4_HOME=/srv/home 1\"");
  unsetenv("VINTOR4_HOME");
}

// The sandbox: the service account, or root with only impersonation's capabilities, and the
// file system read-only but for the folders the service writes.
TEST(UnitFile, RunsSandboxedUnderTheServiceAccount) {
  CVt4NtService s;
  CUnitOptions options;
  options.writable = {"/srv/vt4", "/var/cache/vt4 pics", "/srv/100%"};
  std::string text = s.UnitText("n", "d", "/p", options);
  EXPECT_EQ(Line(text, "User"), "vintor4");
  EXPECT_EQ(Line(text, "Group"), "vintor4");
  // Empty, not "<absent>": the line must be present, as an empty value is what takes every
  // capability away, while leaving it out would keep systemd's default set.
  EXPECT_EQ(Line(text, "CapabilityBoundingSet"), "");
  // The "-" inside the quotes lets systemd ignore a folder that does not exist, instead of failing
  // the start.
  EXPECT_EQ(Line(text, "ReadWritePaths"), "\"-/srv/vt4\" \"-/var/cache/vt4 pics\" \"-/srv/100%%\"");
  const std::pair<const char*, const char*> sandbox[] = {
      {"NoNewPrivileges", "yes"}, {"ProtectSystem", "strict"}, {"ProtectHome", "read-only"},
      {"PrivateTmp", "yes"},      {"PrivateDevices", "yes"},   {"UMask", "0027"},
      {"RestrictSUIDSGID", "yes"}};
  for (const auto& [key, value] : sandbox) EXPECT_EQ(Line(text, key), value) << key;

  options.impersonate = true;
  text = s.UnitText("n", "d", "/p", options);
  EXPECT_EQ(Line(text, "User"), "<absent>");
  // The two names must stand next to each other in this order; other capabilities may surround
  // them.
  EXPECT_NE(Line(text, "CapabilityBoundingSet").find("CAP_SETUID CAP_SETGID"), std::string::npos);
  for (const auto& [key, value] : sandbox) EXPECT_EQ(Line(text, key), value) << key;

  // What cannot be written into a unit safely makes no unit.
  options.impersonate = false;
  // An account name gets no quoting or escaping: unlike in a path, a percent sign is refused here.
  for (const char* account : {"", "a b", "a\nExecStartPre=/bin/evil", "a%n"}) {
    options.account = account;
    EXPECT_EQ(s.UnitText("n", "d", "/p", options), "") << account;
  }
  // A good account again, so that an empty text below can only be due to the folder.
  options.account = "vintor4";
  for (const char* folder : {"relative", "/a\nb"}) {
    options.writable = {folder};
    EXPECT_EQ(s.UnitText("n", "d", "/p", options), "") << folder;
  }
}

TEST(UnitFile, WritableFoldersAreTheHomeCacheAndSaveFolders) {
  TempHome home;
  vt4::test::WriteFile(home / "vintor4.ini",
                       "[Server]\nCachePath=/var/cache/vt4/\n[ImageProcessing]\n"
                       "SaveFolders=out;/srv/saves;/var/cache/vt4/sub;\n");
  // The home comes first and the cache path loses its trailing slash. The relative "out" adds no
  // entry, and neither does the sub folder, which lies inside the cache folder already listed.
  EXPECT_EQ(CVt4NtService::WritableFolders(home.path()),
            (std::vector<std::string>{home.path(), "/var/cache/vt4", "/srv/saves"}));
  TempHome bare;
  EXPECT_EQ(CVt4NtService::WritableFolders(bare.path()), std::vector<std::string>{bare.path()});
}

TEST(Console, OnlyALoneXStops) {
  // One prompt appears at the start and one after each line that does not stop: "hello\nx\n" gives
  // 2, and the four near misses give 1 + 4 = 5.
  struct Case {
    const char* typed;
    bool stops;
    size_t prompts;
  } cases[] = {
      {"x\n", true, 1},        {"x\r\n", true, 1}, {"X\nxx\n x\nx \n", false, 5},
      {"hello\nx\n", true, 2}, {"", false, 1},
  };
  for (const auto& k : cases) {
    Console c;
    c.Type(k.typed);
    if (k.stops) {
      // Once ended is true the thread writes no more, so the prompt count below is final.
      ASSERT_TRUE(WaitFor([&] { return c.ended.load(); })) << k.typed;
      EXPECT_TRUE(c.stop.IsSet()) << k.typed;
      EXPECT_EQ(c.Prompts(), k.prompts) << k.typed;
    } else {
      // Every line read is answered by a prompt; then the console is still waiting.
      ASSERT_TRUE(WaitFor([&] { return c.Prompts() >= k.prompts; })) << k.typed;
      EXPECT_EQ(c.Prompts(), k.prompts) << k.typed;
      EXPECT_FALSE(c.stop.IsSet()) << k.typed;
      EXPECT_FALSE(c.ended) << k.typed;
    }
  }
}

TEST(Console, LongLinesAndSplitReads) {
  Console c;
  c.Type(std::string(300, 'a') + "x\n");  // a long line ending in x is not "x"
  c.Type("x");
  EXPECT_FALSE(c.stop.IsSet());
  c.Type("\r");
  c.Type("\n");  // "x\r\n" arriving in pieces still stops
  ASSERT_TRUE(WaitFor([&] { return c.ended.load(); }));
  EXPECT_TRUE(c.stop.IsSet());
}

TEST(Console, EndOfInputStopsReadingButNotTheService) {
  Console c;
  c.Type("X\n");
  // Bytes already in the pipe are still delivered before the end of input, so the "X" line is read
  // first.
  c.EndInput();
  ASSERT_TRUE(WaitFor([&] { return c.ended.load(); }));
  EXPECT_FALSE(c.stop.IsSet());
}

TEST(Console, StopEventEndsTheConsole) {
  Console c;
  // Nothing is typed, so the event alone has to wake the waiting thread.
  c.stop.Set();
  ASSERT_TRUE(WaitFor([&] { return c.ended.load(); }));
}

TEST(Notifier, SendsStatesToTheSocket) {
  TempHome home;
  struct Case {
    bool abstract;
  } cases[] = {{false}, {true}};
  for (const auto& k : cases) {
    // A leading "@" stands for the zero byte that begins a Linux abstract socket name. Such names
    // are shared across the machine's network namespace, so the process id keeps parallel runs
    // apart.
    std::string name = k.abstract ? "@vt4test" + std::to_string(getpid()) : home / "notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    if (k.abstract) addr.sun_path[0] = 0;
    // The length covers just the name. In an abstract name trailing zero bytes count, so passing
    // the full structure size would bind a different address.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    // Set anew on each pass, before the notifier is built, because its constructor removes the
    // variable.
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    vt4::service::CNotifier n;
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);  // children do not inherit it
    ASSERT_TRUE(n.Enabled());
    EXPECT_TRUE(n.Send("READY=1"));
    EXPECT_TRUE(n.Send("STOPPING=1"));
    char buf[64];
    // Datagrams keep their boundaries, so each recv returns one whole message, in the order sent.
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "READY=1");
    got = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "STOPPING=1");
    close(fd);
  }
  for (const char* bad : {"", "relative/path"}) {
    setenv("NOTIFY_SOCKET", bad, 1);
    vt4::service::CNotifier n;
    EXPECT_FALSE(n.Enabled()) << bad;
    EXPECT_FALSE(n.Send("READY=1"));
  }
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(vt4::service::CNotifier().Enabled());
}

TEST(SignalThread, DeliversTheSignalsItTakes) {
  std::atomic<int> got{0};
  // Must exist before the first kill: the default action of both signals ends the process.
  vt4::service::CSignalThread t({SIGUSR1, SIGUSR2}, [&](int sig) { got = sig; });
  ASSERT_TRUE(t.Valid());
  kill(getpid(), SIGUSR2);
  // got keeps just the latest signal, so the first must be seen before the second is sent.
  ASSERT_TRUE(WaitFor([&] { return got == SIGUSR2; }));
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return got == SIGUSR1; }));
}

TEST(StartStop, FreshHomeGetsFoldersAndBothMessages) {
  TempHome home;
  vt4::test::WriteFile(home / "vintor4.ini",
                       "[Server]\nPort=0\n");  // never clashes with another run
  setenv("VINTOR4_HOME", home.path().c_str(), 1);
  // Declared outside the block so that it outlives the service, which is given its address.
  vt4::platform::CEvent stop;
  {
    CVt4NtService s;
    s.SetStopEvent(&stop);
    s.Start(0, nullptr);
    ASSERT_NE(s.Config(), nullptr);
    EXPECT_TRUE(s.Config()->WatcherRunning());
    stop.Set();
    s.Stop();
    EXPECT_EQ(s.Config(), nullptr);
  }
  unsetenv("VINTOR4_HOME");
  for (const char* f :
       {"LogFiles", "TempFiles", "Cache", "Cache/nocache", "Frame", "Command", "Command/Images"})
    EXPECT_TRUE(std::filesystem::is_directory(home / f)) << f;
  std::string log;
  // The log file's name is not assumed; all files in the folder are joined and searched as one
  // text.
  for (const auto& e : std::filesystem::directory_iterator(home / "LogFiles"))
    log += ReadFile(e.path());
  size_t started = log.find("# Service started successfully.\r\n");
  size_t stopped = log.find("# Service stopped successfully.\r\n");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
}

TEST(StartStop, CommandFilesHiddenByABuiltInNameAreLogged) {
  TempHome home;
  vt4::test::WriteFile(home / "vintor4.ini", "[Server]\nPort=0\n");
  std::filesystem::create_directories(home / "Command");
  // The first two names must be reported and "mythumb" must not. The files exist before Start,
  // which is when the folder is checked.
  for (const char* name : {"gra", "b,t", "mythumb"})
    vt4::test::WriteFile(home / ("Command/" + std::string(name) + ".vtcmd"), "cmd=gray\n");
  setenv("VINTOR4_HOME", home.path().c_str(), 1);
  vt4::platform::CEvent stop;
  {
    CVt4NtService s;
    s.SetStopEvent(&stop);
    s.Start(0, nullptr);
    stop.Set();
    s.Stop();
  }
  unsetenv("VINTOR4_HOME");
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home / "LogFiles"))
    log += ReadFile(e.path());
  const std::string tail = " is never run: its name is part of the built-in command list.\r\n";
  const size_t gra = log.find("# Named command gra.vtcmd" + tail);
  EXPECT_NE(gra, std::string::npos) << log;
  EXPECT_NE(log.find("# Named command b,t.vtcmd" + tail), std::string::npos) << log;
  EXPECT_EQ(log.find("mythumb"), std::string::npos) << log;
  // The warning belongs to the start itself, ahead of the success line.
  EXPECT_LT(gra, log.find("# Service started successfully.\r\n"));
}
