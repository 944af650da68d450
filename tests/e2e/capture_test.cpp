// Web page capture end to end: the real vintor4, the real pagesnap and Debian's Chromium, with
// pages served on loopback inside a network namespace of the test's own (when run as root).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "client/vt4_client.h"
#include "imaging/image.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/child_process.h"
#include "tests/e2e/page_server.h"
#include "tests/e2e/service_process.h"

namespace vt4::test {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;
using client::ReplyExecBody;

namespace {

namespace fs = std::filesystem;
using imaging::Pixel;

// Everything of the test (page server, service, pagesnap, Chromium) in a network namespace of
// its own, so that no capture can reach anything but our loopback pages.
class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
      fprintf(stderr, "capture tests: no network namespace of our own, using the host's lo\n");
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
    close(fd);
  }
};
const auto* const g_namespace = ::testing::AddGlobalTestEnvironment(new NetworkNamespace);

struct Proc {
  pid_t pid;
  pid_t ppid;
  std::string comm, cmdline;
};

std::vector<Proc> Processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string text = test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p{pid, 0, text.substr(open + 1, close - open - 1), ""};
    std::istringstream rest(text.substr(close + 2));
    char state;
    rest >> state >> p.ppid;
    if (state == 'Z') continue;
    p.cmdline = test::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(p);
  }
  if (d) closedir(d);
  return out;
}

bool Alive(pid_t pid) {
  for (const Proc& p : Processes())
    if (p.pid == pid) return true;
  return false;
}

// pagesnap processes of one service.
std::set<pid_t> Snaps(pid_t service) {
  std::set<pid_t> out;
  for (const Proc& p : Processes())
    if (p.ppid == service && p.comm == "pagesnap") out.insert(p.pid);
  return out;
}

std::string ProfileOf(pid_t snap) {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/vintor4-pagesnap-" + std::to_string(snap);
}

// Browser processes (and their helpers) of these capture processes: they name its profile.
std::vector<Proc> Browsers(const std::set<pid_t>& snaps) {
  std::vector<Proc> out;
  for (const Proc& p : Processes()) {
    if (p.comm == "pagesnap") continue;
    for (pid_t snap : snaps) {
      const std::string profile = ProfileOf(snap);
      if (p.cmdline.find(profile + "/") != std::string::npos ||
          p.cmdline.find(profile + " ") != std::string::npos)
        out.push_back(p);
    }
  }
  return out;
}

std::string Names(const std::vector<Proc>& procs) {
  std::string out;
  for (const Proc& p : procs) out += std::to_string(p.pid) + " " + p.cmdline.substr(0, 120) + "\n";
  return out;
}

// One request file as pagesnap received it (the trace hook).
struct Trace {
  std::string tid, pid;
  int seq = 0;
  std::string bytes;
};

struct Shot {
  int32_t code = -1;
  std::string bytes;  // the encoded picture
  int width = 0, height = 0;
  std::unique_ptr<imaging::CBaseImage> image;
  Pixel At(int x, int y) const { return image->Bitmap()->At(x, y); }
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = fs::path("/tmp") /
             ("vt4trace" + std::to_string(getpid()) + "_" + std::to_string(++counter_));
    fs::remove_all(trace_);
    fs::create_directories(trace_);
    setenv("VINTOR4_PAGESNAP_TRACE", trace_.c_str(), 1);
  }

  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->Stop(), 0);
      // Nothing of the capture is left once the service has stopped.
      std::vector<Proc> left = Browsers(seen_);
      EXPECT_TRUE(left.empty()) << Names(left);
      for (pid_t snap : seen_) {
        EXPECT_FALSE(Alive(snap)) << snap;
        EXPECT_FALSE(fs::exists(ProfileOf(snap))) << ProfileOf(snap);
      }
      service_.reset();
    }
    unsetenv("VINTOR4_PAGESNAP_TRACE");
    unsetenv("VINTOR4_PAGESNAP_WAIT_MS");
    fs::remove_all(trace_);
  }

  // Stops this service (with the checks of the end) and starts the next case afresh.
  void Restart() {
    TearDown();
    SetUp();
    all_traces_.clear();
  }

  // The service with the closed local proxy, as production would be without network.
  void StartService(const std::string& settings = std::string()) {
    service_ = std::make_unique<CServiceProcess>("PageSnapProxy=http://127.0.0.1:9\r\n" + settings);
    fs::create_symlink(fs::path(VT4_BINARY_DIR) / "tools/pagesnap", service_->Path("pagesnap"));
    ASSERT_TRUE(service_->Start());
    EXPECT_TRUE(Snaps(service_->Pid()).empty());
  }

  Shot Capture(const std::string& url, const std::string& options = std::string(),
               const std::string& lines = "cmd=encode&format=png") {
    Shot shot;
    CVt4Request request;
    if (!request.BuildExecText(protocol::kSourceCaptureUrl, platform::FromUtf8(url),
                               platform::FromUtf8(options), platform::FromUtf8(lines)))
      return shot;
    CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
    shot.code = Exchange("127.0.0.1", service_->Port(), 90, request, reply);
    protocol::ExecReply body;
    if (shot.code == 0 && ReplyExecBody(reply, &body) && body.bytes) {
      shot.bytes.assign(reinterpret_cast<const char*>(body.bytes), body.size);
      shot.image = std::make_unique<imaging::CBaseImage>();
      if (shot.image->LoadMemory(shot.bytes.data(), shot.bytes.size()) ==
          imaging::ImageStatus::Ok) {
        shot.width = int(shot.image->Width());
        shot.height = int(shot.image->Height());
      }
    }
    last_traces_ = NewTraces();
    for (const Trace& t : last_traces_) seen_.insert(pid_t(std::stoi(t.pid)));
    // No request, bitmap or log file of a capture outlives it.
    EXPECT_EQ(TempFileNames(), "") << url;
    return shot;
  }

  // Request files that arrived since the last call, in the order pagesnap read them.
  std::vector<Trace> NewTraces() {
    std::vector<Trace> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(trace_, ec)) {
      std::string name = e.path().stem().string();
      if (traced_.count(name)) continue;
      traced_.insert(name);
      Trace t;
      size_t a = name.find('-'), b = name.rfind('-');
      t.tid = name.substr(0, a);
      t.pid = name.substr(a + 1, b - a - 1);
      t.seq = std::stoi(name.substr(b + 1));
      t.bytes = service_->ReadFile(e.path().string());
      out.push_back(t);
    }
    all_traces_.insert(all_traces_.end(), out.begin(), out.end());
    return out;
  }

  std::string TempFileNames() const {
    std::string names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(service_->Path("TempFiles"), ec))
      names += e.path().filename().string() + " ";
    return names;
  }

  // The failed-capture message of the last request line.
  std::string LastRequestLine() const {
    std::vector<std::string> lines = service_->RequestLines();
    return lines.empty() ? std::string() : lines.back();
  }

  bool LogHas(const std::string& text) const {
    for (const std::string& l : service_->LogLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Per worker thread, the capture processes in the order they served it.
  std::map<std::string, std::vector<std::string>> PidsByThread() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const Trace& t : all_traces_) out[t.tid].push_back(t.pid);
    return out;
  }

  static inline int counter_ = 0;
  fs::path trace_;
  std::set<std::string> traced_;
  std::vector<Trace> all_traces_;
  std::vector<Trace> last_traces_;  // of the last Capture
  std::set<pid_t> seen_;
  CPageServer pages_;
  std::unique_ptr<CServiceProcess> service_;
};

constexpr Pixel kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF;

const char kBlocks[] =
    "<html><body style='margin:0;background:#fff'>"
    "<div style='position:absolute;left:0;top:0;width:200px;height:100px;background:#f00'></div>"
    "<div style='position:absolute;left:300px;top:200px;width:100px;height:150px;"
    "background:#00f'></div>"
    "<div style='position:absolute;left:700px;top:500px;width:50px;height:50px;"
    "background:#0f0'></div></body></html>";

TEST_F(CaptureTest, ColouredBlocksComeBackAtTheirPlaces) {
  pages_.Add("/blocks", {200, kBlocks});
  StartService();
  Shot shot = Capture(pages_.Url("/blocks"), "minw=800&minh=600&rwait=0");
  ASSERT_EQ(shot.code, 0) << LastRequestLine();
  ASSERT_EQ(shot.width, 800);
  ASSERT_EQ(shot.height, 600);
  struct Spot {
    int x, y;
    Pixel colour;
  };
  for (Spot s : {Spot{5, 5, kRed},
                 {195, 95, kRed},
                 {100, 50, kRed},
                 {350, 275, kBlue},
                 {305, 205, kBlue},
                 {395, 345, kBlue},
                 {725, 525, kGreen},
                 {250, 150, kWhite},
                 {450, 275, kWhite},
                 {790, 590, kWhite},
                 {205, 50, kWhite}})
    EXPECT_EQ(shot.At(s.x, s.y), s.colour) << s.x << "," << s.y;
}

TEST_F(CaptureTest, CommandLinesRunOnTheCapturedPicture) {
  pages_.Add("/blocks", {200, kBlocks});
  StartService();
  Shot shot =
      Capture(pages_.Url("/blocks"), "", "cmd=thumb&w=320\ncmd=gray\ncmd=encode&format=png");
  ASSERT_EQ(shot.code, 0) << LastRequestLine();
  EXPECT_EQ(shot.width, 320);
  EXPECT_EQ(shot.height, 256);  // 1280 x 1024 by default
  Pixel p = shot.At(20, 10);    // inside the red block, now grey
  EXPECT_EQ(imaging::R(p), imaging::G(p));
  EXPECT_EQ(imaging::G(p), imaging::B(p));
  EXPECT_LT(imaging::R(p), 200);
}

// The page turns blue 1.5 s after it has loaded: with rwait the picture waits for that, without
// it the picture is taken at once. The margins are wide because a busy machine slows both.
TEST_F(CaptureTest, RwaitGivesScriptsTheirTime) {
  pages_.Add("/late", {200,
                       "<html><body style='margin:0;background:#f00'><script>"
                       "onload=function(){setTimeout(function(){"
                       "document.body.style.background='#00f'},1500)}"
                       "</script></body></html>"});
  StartService();
  struct Case {
    const char* options;
    Pixel colour;
  };
  for (Case c : {Case{"rwait=3000", kBlue}, {"rwait=0", kRed}}) {
    Shot shot = Capture(pages_.Url("/late"), c.options);
    ASSERT_EQ(shot.code, 0) << LastRequestLine();
    EXPECT_EQ(shot.At(640, 512), c.colour) << c.options;
  }
}

TEST_F(CaptureTest, FirstCaptureStartsAProcessAndLaterOnesReuseIt) {
  StartService();
  for (int i = 0; i < 8; ++i) {
    Shot shot = Capture(pages_.Url("/p" + std::to_string(i)), "rwait=0");
    ASSERT_EQ(shot.code, 0) << LastRequestLine();
    EXPECT_EQ(shot.width, 1280);
  }
  // One process per worker thread that captured, each serving all of that thread's captures.
  std::map<std::string, std::vector<std::string>> by_thread = PidsByThread();
  std::set<pid_t> snaps = Snaps(service_->Pid());
  EXPECT_EQ(snaps.size(), by_thread.size());
  size_t most = 0;  // eight captures on four workers: some thread captured twice or more
  for (auto& [tid, pids] : by_thread) {
    most = std::max(most, pids.size());
    EXPECT_EQ(std::set<std::string>(pids.begin(), pids.end()).size(), 1u) << tid;
    EXPECT_TRUE(snaps.count(pid_t(std::stoi(pids[0])))) << tid;
  }
  EXPECT_GE(most, 2u);
  // Each runs one browser (with its helper processes), never as root.
  std::vector<Proc> browsers = Browsers(snaps);
  EXPECT_FALSE(browsers.empty());
  for (const Proc& p : browsers) {
    std::ifstream status("/proc/" + std::to_string(p.pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Uid:", 0) == 0) EXPECT_EQ(line.find("\t0\t"), std::string::npos) << line;
  }
}

TEST_F(CaptureTest, RecyclePageSnapReplacesTheProcessAfterThatManyCaptures) {
  for (int recycle : {1, 0}) {
    SCOPED_TRACE(recycle);
    StartService("RecyclePageSnap=" + std::to_string(recycle) + "\r\n");
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Capture(pages_.Url("/"), "rwait=0").code, 0);
    // A process answers RecyclePageSnap + 1 captures, then the next one is a new process.
    std::set<std::string> all;
    for (auto& [tid, pids] : PidsByThread()) {
      for (size_t i = 0; i < pids.size(); ++i) {
        all.insert(pids[i]);
        bool same_as_before = i % size_t(recycle + 1) != 0;
        if (i > 0) EXPECT_EQ(pids[i] == pids[i - 1], same_as_before) << tid << " #" << i;
      }
      // Every process that answered its last capture has gone.
      for (size_t i = 0; i + 1 < pids.size(); ++i)
        if (pids[i] != pids[i + 1]) EXPECT_FALSE(Alive(pid_t(std::stoi(pids[i])))) << pids[i];
    }
    if (recycle == 0) EXPECT_EQ(all.size(), 9u);
    Restart();
  }
}

TEST_F(CaptureTest, RequestFileCarriesTheEscapedUrlAndTheOptions) {
  StartService();
  struct Case {
    std::string url_tail, options, escaped_tail, numbers;
  };
  const std::string base = pages_.Url("");
  for (const Case& c : {
           Case{"/q?a=1&b=<x>\\y", "rwait=500&minw=800", "/q?a=1&amp;b=&lt;x&gt;&dq;y",
                "rwait=\"500\" minw=\"800\" minh=\"1024\""},
           Case{"/r?say=\"hi\"", "", "/r?say=&quot;hi&quot;",
                "rwait=\"100\" minw=\"1280\" minh=\"1024\""},
           Case{"/s", "minh=700&rwait=0&MINW=640", "/s", "rwait=\"0\" minw=\"640\" minh=\"700\""},
       }) {
    Shot shot = Capture(base + c.url_tail, c.options);
    EXPECT_EQ(shot.code, 0) << LastRequestLine();
    ASSERT_EQ(last_traces_.size(), 1u);
    const std::string& bytes = last_traces_[0].bytes;
    size_t uid_at = bytes.find("uid=\"") + 5;
    std::string uid = bytes.substr(uid_at, bytes.find('"', uid_at) - uid_at);
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_EQ(bytes, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<request uid=\"" +
                         uid + "\" url=\"" + base + c.escaped_tail + "\" path=\"" +
                         service_->Path("TempFiles") + "\" " + c.numbers + " />");
  }
}

TEST_F(CaptureTest, OnlyWebPagesAreCaptured) {
  StartService();
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/hostname", "data:text/html,<b>x</b>",
                          "chrome://version", "javascript:alert(1)", "about:blank",
                          "ftp://127.0.0.1/", "view-source:http://127.0.0.1/", "http:", ""}) {
    EXPECT_EQ(Capture(url).code, 107) << url;
    EXPECT_NE(LastRequestLine().find(",only http and https pages are captured"), std::string::npos)
        << LastRequestLine();
  }
  // Refused before anything was started.
  EXPECT_TRUE(Snaps(service_->Pid()).empty());
  EXPECT_TRUE(all_traces_.empty());
}

TEST_F(CaptureTest, ProcessThatDoesNotAnswerIsReplaced) {
  // The 60 s wait shortened to 10 s; the page keeps pagesnap busy beyond it (its own limit for
  // an answer is 15 s).
  setenv("VINTOR4_PAGESNAP_WAIT_MS", "10000", 1);
  pages_.Add("/silent", {200, "", 0, true});
  StartService();
  ASSERT_EQ(Capture(pages_.Url("/")).code, 0) << LastRequestLine();
  Shot shot = Capture(pages_.Url("/silent"));
  EXPECT_EQ(shot.code, 107);
  EXPECT_NE(LastRequestLine().find(",pagesnap process is timed out"), std::string::npos)
      << LastRequestLine();
  std::vector<Trace> all = all_traces_;
  ASSERT_FALSE(all.empty());
  const pid_t stuck = pid_t(std::stoi(all.back().pid));
  EXPECT_FALSE(Alive(stuck));
  // The next capture of that thread starts a new process; the stuck one is never used again.
  bool same_thread = false;
  for (int i = 0; i < 40 && !same_thread; ++i) {
    ASSERT_EQ(Capture(pages_.Url("/")).code, 0) << LastRequestLine();
    for (const Trace& t : last_traces_) {
      if (t.tid != all.back().tid) continue;
      same_thread = true;
      EXPECT_NE(t.pid, all.back().pid);
    }
  }
  EXPECT_TRUE(same_thread) << "no later capture on thread " << all.back().tid;
}

TEST_F(CaptureTest, KilledCaptureProcessesAreNoticedAtOnce) {
  pages_.Add("/slow", {200, "<html><body>slow</body></html>", 4000});
  StartService();
  struct Case {
    const char* victim;
    int signal;
    const char* message;
  };
  for (Case c : {Case{"pagesnap", SIGKILL, ",pagesnap process is not completed"},
                 // A stop signal (systemd stopping the unit) ends it as cleanly as an exit.
                 Case{"pagesnap", SIGTERM, ",pagesnap process is not completed"},
                 Case{"chromium", SIGKILL, ",Chromium ended during the capture"}}) {
    SCOPED_TRACE(std::string(c.victim) + " " + std::to_string(c.signal));
    // Warm every worker's process, so that the slow capture's one exists.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Capture(pages_.Url("/")).code, 0);
    const size_t asked = pages_.Targets().size();
    std::vector<pid_t> killed;
    std::thread killer([&] {
      // Once the browser has asked for the slow page, the capture is surely under way.
      for (int i = 0; i < 3000; ++i) {
        std::vector<std::string> targets = pages_.Targets();
        if (std::find(targets.begin() + long(asked), targets.end(), "/slow") != targets.end())
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Only ours: pagesnap children of our service, the browsers they started.
      std::set<pid_t> snaps = Snaps(service_->Pid());
      for (const Proc& p : Processes()) {
        bool is_snap = snaps.count(p.pid) != 0;
        bool is_browser = snaps.count(p.ppid) != 0 && p.comm != "pagesnap";
        if ((std::string(c.victim) == "pagesnap" ? is_snap : is_browser) &&
            kill(p.pid, c.signal) == 0)
          killed.push_back(p.pid);
      }
    });
    Shot shot = Capture(pages_.Url("/slow"));
    killer.join();
    EXPECT_EQ(shot.code, 107);
    // Not the 60 s time-out: the end was seen at once.
    EXPECT_NE(LastRequestLine().find(c.message), std::string::npos) << LastRequestLine();
    // The idle workers' processes were signalled too: a capture handed to one of them while it
    // is still ending fails like the slow one. What follows starts once they are gone.
    EXPECT_TRUE(WaitFor([&] { return std::none_of(killed.begin(), killed.end(), Alive); }));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Capture(pages_.Url("/")).code, 0) << LastRequestLine();
  }
}

TEST_F(CaptureTest, HostilePagesGiveAPictureOrAnError) {
  std::string long_query(5000, 'a');
  pages_.Add("/error", {500, "<html><body style='background:#0f0'>broken</body></html>"});
  pages_.Add("/tall", {200,
                       "<html><body style='margin:0'><div style='height:30000px;"
                       "background:#00f'></div></body></html>"});
  pages_.Add("/popups", {200,
                         "<html><body style='margin:0;background:#0f0'><script>"
                         "window.open('/');alert('a');confirm('b');prompt('c');"
                         "</script></body></html>"});
  pages_.Add("/loop", {200, "<html><body><script>for(;;){}</script></body></html>"});
  pages_.Add("/loop-later", {200,
                             "<html><body style='background:#0f0'><script>onload=function(){"
                             "setTimeout(function(){for(;;){}},0)}</script></body></html>"});
  pages_.Add("/silent", {200, "", 0, true});
  StartService();
  struct Case {
    std::string path, options;
    int32_t code;
    int width, height;
    Pixel centre;
    std::string message;  // of a 107
  };
  for (const Case& c : std::vector<Case>{
           {"/?" + long_query, "", 0, 1280, 1024, kWhite, ""},
           {"/error", "", 0, 1280, 1024, kGreen, ""},
           {"/tall", "minw=640&minh=480", 0, 640, 16384, kBlue, ""},
           {"/popups", "", 0, 1280, 1024, kGreen, ""},
           {"/loop", "", 107, 0, 0, 0, "did not finish loading"},
           {"/loop-later", "", 107, 0, 0, 0, "picture was not ready"},
           {"/silent", "", 107, 0, 0, 0, "did not answer"},
           {"/", "minw=0", 107, 0, 0, 0, "minw must be 1 to 8192, not 0"},
           {"/", "minh=99999", 107, 0, 0, 0, "minh must be 1 to 16384, not 99999"},
       }) {
    Shot shot = Capture(pages_.Url(c.path), c.options);
    EXPECT_EQ(shot.code, c.code) << c.path << " " << LastRequestLine();
    if (c.code == 0) {
      EXPECT_EQ(shot.width, c.width) << c.path;
      EXPECT_EQ(shot.height, c.height) << c.path;
      if (shot.width) EXPECT_EQ(shot.At(shot.width / 2, shot.height / 2), c.centre) << c.path;
    }
    if (c.code == 107)
      EXPECT_NE(LastRequestLine().find(c.message), std::string::npos) << LastRequestLine();
    // A stuck page never holds up the next capture.
    EXPECT_EQ(Capture(pages_.Url("/"), "rwait=0").code, 0) << "after " << c.path;
  }
}

TEST_F(CaptureTest, ClosedPortIsAnErrorPage) {
  StartService();
  // A loopback port nobody listens on (Chromium refuses some well-known ports outright).
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  Shot shot = Capture("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  EXPECT_EQ(shot.code, 107);
  EXPECT_NE(LastRequestLine().find("ERR_CONNECTION_REFUSED"), std::string::npos)
      << LastRequestLine();
}

TEST_F(CaptureTest, DeletedTempFilesFolderIsMadeAgain) {
  StartService();
  ASSERT_EQ(Capture(pages_.Url("/")).code, 0);
  fs::remove_all(service_->Path("TempFiles"));
  EXPECT_EQ(Capture(pages_.Url("/")).code, 0) << LastRequestLine();
  EXPECT_TRUE(fs::is_directory(service_->Path("TempFiles")));
}

TEST_F(CaptureTest, BrowserSettingsThatCannotWork) {
  struct Case {
    std::string settings, message;
  };
  std::vector<Case> cases = {
      {"PageSnapBrowser=/nonexistent/chromium\r\n", "Chromium was not found"},
      {"PageSnapBrowser=no-such-browser\r\n", "Chromium was not found"},
  };
  if (geteuid() == 0) {
    cases.push_back({"PageSnapUser=root\r\n", "Chromium is never run as root"});
    cases.push_back({"PageSnapUser=no-such-account\r\n", "no-such-account for Chromium does not"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    StartService(c.settings);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Capture(pages_.Url("/")).code, 107);
      EXPECT_NE(LastRequestLine().find(c.message), std::string::npos) << LastRequestLine();
    }
    EXPECT_TRUE(Browsers(seen_).empty());
    Restart();
  }
}

TEST_F(CaptureTest, ProfileFolderTheAccountCannotReach) {
  if (geteuid() != 0) GTEST_SKIP() << "only a service running as root changes the account";
  // Profiles go below TMPDIR; a folder closed to nobody there stops Chromium with a clear word.
  char closed[] = "/tmp/vt4closedXXXXXX";
  ASSERT_TRUE(mkdtemp(closed));
  setenv("TMPDIR", closed, 1);
  StartService();
  EXPECT_EQ(Capture(pages_.Url("/")).code, 107);
  EXPECT_NE(LastRequestLine().find("cannot use the browser profile " + std::string(closed)),
            std::string::npos)
      << LastRequestLine();
  TearDown();
  unsetenv("TMPDIR");
  fs::remove_all(closed);
}

TEST(PageSnapProgram, VersionNamesTheBrowser) {
  const std::string program = std::string(VT4_BINARY_DIR) + "/tools/pagesnap";
  struct Case {
    std::string args, expect;
  };
  for (const Case& c : {Case{"-version", "Chromium: /"},
                        Case{"-version -browser /nonexistent/chromium", "Chromium: not found"}}) {
    FILE* p = popen((program + " " + c.args + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out.rfind("pagesnap 1.", 0), 0u) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
  // Without the service's socket it explains itself instead of waiting.
  EXPECT_NE(system((program + " -tid 1 -tmp /tmp >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace vt4::test
