// mod_vintor4 in a real Apache httpd 2.4 (event MPM, and once prefork) in front of the real
// vintor4, over real HTTP on loopback. One service and one Apache serve the whole suite; a test
// that changes the ini or stops the service puts it back before it ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CApacheProcess;
using vt4::test::CServiceProcess;
using vt4::test::Http;
using vt4::test::HttpRaw;
using vt4::test::HttpReply;
namespace fs = std::filesystem;

namespace {

using vt4::test::ReadFile;
using vt4::test::WriteFile;

void WaitMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Apache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new CServiceProcess();
    home_ = service_->Home();
    docs_ = home_ + "/www";
    // The web server's account must reach the pictures and the results.
    chmod(home_.c_str(), 0755);
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/a.jpg", 640, 480));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/c.png", 320, 200));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/gallery/photo.jpg", 400, 300));
    original_ = ReadFile(docs_ + "/photos/a.jpg");
    for (const char* name : {"a.JPG", "a.", "a.jp", "a.tiff", "a.jpeg5"})
      fs::copy_file(docs_ + "/photos/a.jpg", docs_ + "/photos/" + name);
    WriteFile(docs_ + "/photos/n.txt", "not a picture\n");
    fs::copy_file(docs_ + "/gallery/photo.jpg", docs_ + "/gallery/PHOTO.JPG");
    WriteIni();
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
    ASSERT_TRUE(vt4::test::GrantWebServer(home_ + "/Cache"));
    apache_ = new CApacheProcess(home_ + "/apache", docs_, home_);
    ASSERT_TRUE(apache_->Start()) << apache_->ErrorLog();
  }
  static void TearDownTestSuite() {
    if (apache_) {
      std::string log = apache_->ErrorLog();
      EXPECT_EQ(log.find("exit signal"), std::string::npos) << log;
    }
    delete apache_;
    delete service_;
    apache_ = nullptr;
    service_ = nullptr;
  }

  static std::string BaseIni(uint16_t port) {
    return "[Server]\r\nPort=" + std::to_string(port) +
           "\r\nWorkThreadCount=4\r\n[ImageProcessing]\r\nCommandTimeout=2\r\n"
           "[DefaultCommand]\r\nCommand0=" +
           docs_ + "/gallery/;cmd=thumb&w=80\r\n";
  }
  static void WriteIni(const std::string& text = std::string()) {
    WriteFile(service_->Path("vintor4.ini"), text.empty() ? BaseIni(service_->Port()) : text);
  }
  // Polls |url| until |done| holds for its reply (the watcher reloads within one notification).
  template <class F>
  static bool WaitFor(const std::string& url, F done) {
    for (int i = 0; i < 100; ++i) {
      if (done(Get(url))) return true;
      WaitMs(50);
    }
    return false;
  }

  static HttpReply Get(const std::string& url, const std::vector<std::string>& extra = {}) {
    return Http(apache_->Port(), "GET", url, extra);
  }
  static int Width(const HttpReply& r) { return Size(r).first; }
  static std::pair<int, int> Size(const HttpReply& r) { return vt4::test::PictureSizeOf(r.body); }
  static bool Unprocessed(const HttpReply& r) { return r.status == 200 && r.body == original_; }
  static bool Processed(const HttpReply& r) {
    return r.status == 200 && !r.body.empty() && r.body != original_ && Width(r) > 0;
  }
  static size_t RequestCount() { return service_->RequestLines().size(); }

  static inline CServiceProcess* service_ = nullptr;
  static inline CApacheProcess* apache_ = nullptr;
  static inline std::string home_, docs_, original_;
};

TEST_F(Apache, ThumbnailComesBackWithItsWidthTypeAndLength) {
  HttpReply r = Get("/photos/a.jpg?cmd=thumb&w=100");
  ASSERT_EQ(r.status, 200) << apache_->ErrorLog();
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(Size(r), std::make_pair(100, 75));
  EXPECT_FALSE(r.Header("etag").empty());
  EXPECT_FALSE(r.Header("last-modified").empty());
  // The very file of the result cache.
  bool found = false;
  for (auto& e : fs::recursive_directory_iterator(home_ + "/Cache"))
    if (e.is_regular_file() && e.path().extension() == ".jpg" && ReadFile(e.path()) == r.body)
      found = true;
  EXPECT_TRUE(found);
}

// The filter's rules decide what reaches the service; the service then decides what it can do
// (x=1 names no command: it answers 101 and the file is served as it is).
TEST_F(Apache, UrlRulesDecideWhatIsProcessed) {
  struct Case {
    const char* url;
    const char* source;  // the file the service is asked about, or null
    int width;           // of the answer
  } cases[] = {
      {"/photos/a.JPG?", "a.JPG", 640},      {"/photos/a.JPG?cmd=thumb&w=100", "a.JPG", 100},
      {"/photos/a.?x=1", "a.", 640},         {"/photos/a.?cmd=thumb&w=100", "a.", 100},
      {"/photos/a.jp?x=1", "a.jp", 640},     {"/photos/a.jp?cmd=thumb&w=100", "a.jp", 100},
      {"/photos/a.tiff?x=1", nullptr, 640},  {"/photos/a.tiff?cmd=thumb&w=100", nullptr, 640},
      {"/photos/a.jpeg5?x=1", nullptr, 640}, {"/photos/a.jpeg5?cmd=thumb&w=100", nullptr, 640},
      {"/photos/a.jpg", nullptr, 640},       {"/photos/n.txt?x=1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = service_->RequestLines();
    HttpReply r = Get(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Width(r), c.width);
    const auto after = service_->RequestLines();
    if (!c.source) {
      EXPECT_EQ(after.size(), before.size()) << "reached the service";
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1) << "did not reach the service";
    EXPECT_NE(after.back().find(docs_ + "/photos/" + c.source + ","), std::string::npos)
        << after.back();
  }
  EXPECT_EQ(Get("/photos/n.txt?x=1").body, "not a picture\n");
}

TEST_F(Apache, PostAndHeadAreNotProcessed) {
  size_t before = RequestCount();
  HttpReply post = HttpRaw(apache_->Port(),
                           "POST /photos/a.jpg?cmd=thumb&w=100 HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(post.status, 0);
  EXPECT_NE(Width(post), 100);
  HttpReply head = Http(apache_->Port(), "HEAD", "/photos/a.jpg?cmd=thumb&w=100");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(original_.size()));
  HttpReply head_gallery = Http(apache_->Port(), "HEAD", "/gallery/photo.jpg");
  EXPECT_EQ(head_gallery.Header("content-length"),
            std::to_string(fs::file_size(docs_ + "/gallery/photo.jpg")));
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(Apache, DefaultCommandFolderProcessesLowerCaseExtensionsOnly) {
  HttpReply photo = Get("/gallery/photo.jpg");
  ASSERT_EQ(photo.status, 200);
  EXPECT_EQ(Size(photo), std::make_pair(80, 60));
  HttpReply upper = Get("/gallery/PHOTO.JPG");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, ReadFile(docs_ + "/gallery/PHOTO.JPG"));
  // A query on top of the folder's default command.
  EXPECT_EQ(Width(Get("/gallery/photo.jpg?cmd=thumb&w=40")), 40);
}

TEST_F(Apache, ConditionalAndRangeRequestsOnTheProcessedFile) {
  const std::string url = "/photos/a.jpg?cmd=thumb&w=120";
  HttpReply full = Get(url);
  ASSERT_EQ(full.status, 200);
  const std::string etag = full.Header("etag");
  ASSERT_FALSE(etag.empty());
  HttpReply again = Get(url, {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  HttpReply part = Get(url, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("content-range"), "bytes 0-99/" + std::to_string(full.body.size()));
  EXPECT_EQ(part.body, full.body.substr(0, 100));
  // The original's tag does not match the processed file.
  HttpReply plain = Get("/photos/a.jpg");
  EXPECT_EQ(Get(url, {"If-None-Match: " + plain.Header("etag")}).status, 200);
}

TEST_F(Apache, ServiceStoppedSlowOrKilled) {
  ASSERT_EQ(service_->Stop(), 0);
  EXPECT_TRUE(Unprocessed(Get("/photos/a.jpg?cmd=thumb&w=100")));
  EXPECT_EQ(Get("/gallery/photo.jpg").status, 404);
  ASSERT_TRUE(service_->Start());
  EXPECT_EQ(Width(Get("/photos/a.jpg?cmd=thumb&w=100")), 100);

  // Stopped in its tracks: connections queue, nothing answers within CommandTimeout (2 s).
  ASSERT_TRUE(service_->Freeze());
  EXPECT_TRUE(Unprocessed(Get("/photos/a.jpg?cmd=thumb&w=101")));
  EXPECT_EQ(Get("/gallery/photo.jpg").status, 404);
  // Killed while a request waits for it.
  HttpReply during;
  std::thread t([&] { during = Get("/photos/a.jpg?cmd=thumb&w=102"); });
  WaitMs(500);
  service_->Kill();
  t.join();
  EXPECT_TRUE(Unprocessed(during));
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  EXPECT_EQ(Width(Get("/photos/a.jpg?cmd=thumb&w=100")), 100);
}

TEST_F(Apache, PortAndExtensionChangesApplyWithoutRestart) {
  const std::string jpg = "/photos/a.jpg?cmd=thumb&w=100";
  const std::string png = "/photos/c.png?cmd=thumb&w=50";
  ASSERT_EQ(Width(Get(jpg)), 100);
  WriteIni(BaseIni(service_->Port()) + "[ImageProcessing]\r\nImageProcessSource=png\r\n");
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Unprocessed(r); }));
  EXPECT_EQ(Width(Get(png)), 50);

  const uint16_t dead = vt4::test::UnusedPort();
  WriteIni(BaseIni(dead));
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Unprocessed(r); }));
  WriteIni();
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Width(r) == 100; }));
}

// The settings are re-read only when the ini's own time stamp moves: other files of the folder
// wake the watcher, but do not reload. The new text is put in place without moving the ini's
// time (written through a mapping, then the time set back), so a reload would show.
TEST_F(Apache, TouchingAnotherFileDoesNotReload) {
  const std::string jpg = "/photos/a.jpg?cmd=thumb&w=100";
  const std::string ini_path = service_->Path("vintor4.ini");
  std::string live = BaseIni(service_->Port());
  std::string dead;
  do dead = BaseIni(vt4::test::UnusedPort());
  while (dead.size() != live.size() || dead == live);
  ASSERT_EQ(Width(Get(jpg)), 100);

  struct stat before {};
  ASSERT_EQ(stat(ini_path.c_str(), &before), 0);
  int fd = open(ini_path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, live.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  close(fd);  // the watcher wakes for this close and finds nothing changed
  WaitMs(500);
  memcpy(map, dead.data(), dead.size());
  msync(map, dead.size(), MS_SYNC);
  munmap(map, dead.size());
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, ini_path.c_str(), times, 0), 0);
  ASSERT_EQ(ReadFile(ini_path), dead);

  WriteFile(service_->Path("other.txt"), "touched");
  WaitMs(1000);
  EXPECT_EQ(Width(Get(jpg)), 100) << "touching another file reloaded the settings";
  // Now the ini's own time moves: the dead port takes over.
  ASSERT_EQ(utimensat(AT_FDCWD, ini_path.c_str(), nullptr, 0), 0);
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Unprocessed(r); }));
  WriteIni();
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Width(r) == 100; }));
}

TEST_F(Apache, BadRequestsGetTheirAnswersAndNothingCrashes) {
  // URLs of 2047, 2048 and 4000 bytes: only one that fits the 2048-byte buffer is processed.
  auto padded = [](size_t total) {
    std::string url = "/photos/a.jpg?cmd=thumb&w=100&pad=";
    return url + std::string(total - url.size(), 'p');
  };
  EXPECT_EQ(Width(Get(padded(2047))), 100);
  EXPECT_TRUE(Unprocessed(Get(padded(2048))));
  EXPECT_TRUE(Unprocessed(Get(padded(4000))));
  // %00 travels undecoded; raw control bytes are Apache's to refuse.
  HttpReply nul = Get("/photos/a.jpg?cmd=thumb&w=100%00");
  EXPECT_EQ(nul.status, 200);
  HttpReply control = HttpRaw(apache_->Port(),
                              "GET /photos/a.jpg?cmd=thumb&w=1\x01\x7f HTTP/1.1\r\nHost: x\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(control.status, 400);
  HttpReply agent = Get("/photos/a.jpg?cmd=thumb&w=100", {"User-Agent: " + std::string(300, 'u')});
  EXPECT_EQ(Width(agent), 100);
  HttpReply first_mark = HttpRaw(apache_->Port(),
                                 "GET ?a.jpg?x=1 HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\n\r\n");
  EXPECT_TRUE(first_mark.status == 400 || first_mark.status == 404) << first_mark.status;
  // Methods: GETX passes the filter's test, then Apache refuses the method; get and POST do
  // not reach the service.
  size_t before = RequestCount();
  HttpReply getx = Http(apache_->Port(), "GETX", "/photos/a.jpg?cmd=thumb&w=103");
  EXPECT_NE(getx.status, 0);
  EXPECT_NE(getx.status, 200);
  EXPECT_EQ(RequestCount(), before + 1) << "GETX did not reach the service";
  for (const char* method : {"get", "POST"}) {
    HttpReply r = Http(apache_->Port(), method, "/photos/a.jpg?cmd=thumb&w=104");
    EXPECT_NE(r.status, 0) << method;
  }
  EXPECT_EQ(RequestCount(), before + 1);
  EXPECT_EQ(Width(Get("/photos/a.jpg?cmd=thumb&w=100")), 100);
}

TEST_F(Apache, GarbageMissingAndRewrittenIni) {
  const std::string jpg = "/photos/a.jpg?cmd=thumb&w=100";
  // Garbage and a missing file give the defaults: port 19985, where this service is not.
  WriteIni(std::string("\x01\x02[[[garbage\r\n==\xff\xfe\r\n", 20));
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Unprocessed(r); }));
  WriteIni();
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Width(r) == 100; }));
  fs::remove(service_->Path("vintor4.ini"));
  WriteFile(service_->Path("other.txt"), "wake");
  WaitMs(300);
  EXPECT_EQ(Width(Get(jpg)), 100) << "a removed ini keeps the settings in force";
  WriteIni();

  // Rewritten in place again and again while requests run (each write is read after it ends):
  // every answer is the processed one.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      WriteIni(BaseIni(service_->Port()) + "; rewrite " + std::to_string(i) + "\r\n");
      WaitMs(75);
    }
  });
  std::atomic<int> bad{0};
  std::mutex mu;
  std::string seen;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        HttpReply r = Get("/photos/a.jpg?cmd=thumb&w=100");
        int w = Width(r);
        if (w == 100) continue;
        ++bad;
        std::lock_guard<std::mutex> g(mu);
        seen += std::to_string(r.status) + "/" + std::to_string(w) + " ";
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  std::string codes;
  for (const auto& l : service_->RequestLines())
    if (l.find(",0,") == std::string::npos) codes += l + "\n";
  EXPECT_EQ(bad, 0) << seen << codes;
  WriteIni();
}

// Something else answering on the service's port must not get any readable file served.
TEST_F(Apache, ReplyPathOutsideTheCacheIsNotServed) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listen(fd, 16);
  std::atomic<bool> quit{false};
  std::thread peer([&] {
    while (!quit) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd, nullptr, nullptr);
      char buf[8192];
      WaitMs(75);
      if (recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0) {
      }
      vt4::protocol::Bytes reply;
      vt4::protocol::BuildTextReply(u"/etc/passwd", &reply);
      if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
      }
      close(c);
    }
  });
  const std::string jpg = "/photos/a.jpg?cmd=thumb&w=100";
  WriteIni(BaseIni(ntohs(a.sin_port)));
  // The peer answers at once, so the reload shows as the unprocessed photo.
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Unprocessed(r); }));
  HttpReply r = Get(jpg);
  EXPECT_EQ(r.body.find("root:"), std::string::npos);
  EXPECT_EQ(Get("/gallery/photo.jpg").body, ReadFile(docs_ + "/gallery/photo.jpg"));
  WriteIni();
  EXPECT_TRUE(WaitFor(jpg, [](const HttpReply& r) { return Width(r) == 100; }));
  quit = true;
  peer.join();
  close(fd);
}

TEST_F(Apache, NoChildLeaksDescriptorsOrMemoryOver10000Requests) {
  auto children = apache_->Children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children[0];
  auto run = [&](int total) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&, t] {
        vt4::test::CHttpConnection c(apache_->Port());
        HttpReply r;
        for (int i = t; i < total; i += 8) {
          // Hits, misses of the filter's rules, default-command files and failures, mixed.
          static const char* urls[] = {"/photos/a.jpg?cmd=thumb&w=100", "/gallery/photo.jpg",
                                       "/photos/a.jpg", "/photos/a.jpg?cmd=nosuchcommand",
                                       "/photos/n.txt?x=1"};
          if (!c.Get(urls[i % 5], &r) || r.status != 200) ++failures;
        }
      });
    for (auto& t : clients) t.join();
    return failures.load();
  };
  ASSERT_EQ(run(2000), 0);  // warm: pools, threads and caches at their working size
  const int fds = vt4::test::DescriptorCount(child);
  const long rss = vt4::test::ResidentKb(child);
  ASSERT_EQ(run(10000), 0);
  EXPECT_EQ(apache_->Children(), children) << "the child was replaced";
  EXPECT_LE(vt4::test::DescriptorCount(child), fds);
  EXPECT_LT(vt4::test::ResidentKb(child) - rss, 2048) << "resident memory grew (kB)";
}

TEST_F(Apache, PreforkHostsTheFilterToo) {
  CApacheProcess prefork(home_ + "/apache-prefork", docs_, home_, "prefork");
  ASSERT_TRUE(prefork.Start()) << prefork.ErrorLog();
  EXPECT_GE(prefork.Children().size(), 1u);
  for (int i = 0; i < 4; ++i) {  // spread over the children
    HttpReply r = Http(prefork.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100");
    EXPECT_EQ(Width(r), 100);
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  }
  EXPECT_EQ(Width(Http(prefork.Port(), "GET", "/gallery/photo.jpg")), 80);
  EXPECT_EQ(Http(prefork.Port(), "GET", "/photos/a.jpg").body, original_);
  prefork.Stop();
  EXPECT_EQ(prefork.ErrorLog().find("exit signal"), std::string::npos);
}

}  // namespace
