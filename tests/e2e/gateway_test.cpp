// vt4http before the real vintor4, standalone and behind a real nginx with the sample site
// configuration, side by side with mod_vintor4 in a real Apache: the same URL gives the same
// answer through all three.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CApacheProcess;
using vt4::test::CGatewayProcess;
using vt4::test::CNginxProcess;
using vt4::test::CServiceProcess;
using vt4::test::Http;
using vt4::test::HttpRaw;
using vt4::test::HttpReply;
namespace fs = std::filesystem;

namespace {

using vt4::test::ReadFile;
using vt4::test::WriteFile;

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new CServiceProcess();
    home_ = service_->Home();
    docs_ = home_ + "/www";
    chmod(home_.c_str(), 0755);
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/a.jpg", 640, 480));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/c.png", 320, 200));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/gallery/photo.jpg", 400, 300));
    ASSERT_TRUE(vt4::test::WritePicture(home_ + "/secret.jpg", 64, 64));
    for (const char* name : {"a.JPG", "a.", "a.jp", "a.tiff", "a.jpeg5", "with space.jpg"})
      fs::copy_file(docs_ + "/photos/a.jpg", docs_ + "/photos/" + name);
    fs::copy_file(docs_ + "/gallery/photo.jpg", docs_ + "/gallery/PHOTO.JPG");
    WriteFile(docs_ + "/photos/n.txt", "not a picture\n");
    fs::create_symlink(home_ + "/secret.jpg", docs_ + "/photos/out.jpg");
    fs::create_symlink(home_, docs_ + "/photos/home");
    fs::create_symlink(docs_ + "/photos/a.jpg", docs_ + "/photos/in.jpg");
    fs::create_symlink(docs_, home_ + "/www-link");
    WriteFile(service_->Path("vintor4.ini"),
              "[Server]\r\nPort=" + std::to_string(service_->Port()) +
                  "\r\nWorkThreadCount=4\r\n[ImageProcessing]\r\nCommandTimeout=2\r\n"
                  "[DefaultCommand]\r\nCommand0=" +
                  docs_ + "/gallery/;cmd=thumb&w=80\r\n");
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
    ASSERT_TRUE(vt4::test::GrantWebServer(home_ + "/Cache"));

    apache_ = new CApacheProcess(home_ + "/apache", docs_, home_);
    ASSERT_TRUE(apache_->Start()) << apache_->ErrorLog();
    standalone_ = new CGatewayProcess();
    ASSERT_TRUE(standalone_->Start(home_, docs_, {"--cache-control", "public, max-age=600"},
                                   home_ + "/standalone.log"))
        << ReadFile(home_ + "/standalone.log");
    behind_ = new CGatewayProcess();
    ASSERT_TRUE(behind_->Start(home_, docs_, {"--mode", "nginx"}, home_ + "/behind.log"))
        << ReadFile(home_ + "/behind.log");
    nginx_port_ = vt4::test::UnusedPort();
    nginx_ = new CNginxProcess();
    ASSERT_TRUE(nginx_->Start(
        home_ + "/nginx",
        vt4::test::SampleSite(nginx_port_, docs_, home_ + "/Cache", behind_->Port()), nginx_port_))
        << nginx_->ErrorLog();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete behind_;
    delete standalone_;
    delete apache_;
    delete service_;
  }

  static int Width(const HttpReply& r) { return vt4::test::PictureSizeOf(r.body).first; }

  static inline CServiceProcess* service_ = nullptr;
  static inline CApacheProcess* apache_ = nullptr;
  static inline CGatewayProcess* standalone_ = nullptr;
  static inline CGatewayProcess* behind_ = nullptr;
  static inline CNginxProcess* nginx_ = nullptr;
  static inline uint16_t nginx_port_ = 0;
  static inline std::string home_, docs_;
};

struct Front {
  const char* name;
  uint16_t port;
};

// The URL rules of the front end, through Apache, vt4http alone and nginx: same status, same
// bytes (the very file of the result cache for processed ones).
TEST_F(Gateway, EveryUrlGivesWhatApacheGives) {
  struct Case {
    const char* url;
    int status;
    int width;  // of the answer; 0: not a picture
  } cases[] = {
      {"/photos/a.jpg?cmd=thumb&w=100", 200, 100},
      {"/photos/a.jpg", 200, 640},
      {"/photos/a.JPG?cmd=thumb&w=90", 200, 90},
      {"/photos/a.?cmd=thumb&w=100", 200, 100},
      {"/photos/a.jp?cmd=thumb&w=100", 200, 100},
      {"/photos/a.tiff?cmd=thumb&w=100", 200, 640},
      {"/photos/a.jpeg5?cmd=thumb&w=100", 200, 640},
      {"/photos/a.jpg?x=1", 200, 640},
      {"/photos/a.jpg?cmd=nosuchcommand", 200, 640},
      {"/photos/n.txt?x=1", 200, 0},
      {"/photos/c.png?cmd=thumb&w=50", 200, 50},
      {"/photos/c.png?cmd=thumb&w=50&fmt=", 200, 50},
      {"/gallery/photo.jpg", 200, 80},
      {"/gallery/PHOTO.JPG", 200, 400},
      {"/gallery/photo.jpg?cmd=thumb&w=40", 200, 40},
      {"/photos/in.jpg?cmd=thumb&w=70", 200, 70},
      {"/photos/with%20space.jpg?cmd=thumb&w=60", 200, 60},
      {"/photos/missing.jpg?cmd=thumb", 404, 0},
      // An empty or odd query reaches the service, which refuses it: the original.
      {"/photos/a.jpg?", 200, 640},
      {"/photos/a.jpg??cmd=thumb&w=30", 200, 640},
      {"/photos/a.jpg?cmd=thumb%26w=100", 200, 640},       // escapes go on undecoded
      {"/gallery/photo.jpg?cmd=nosuchcommand", 200, 400},  // a query wins over the folder's
  };
  const Front fronts[] = {{"vt4http", standalone_->Port()}, {"nginx", nginx_port_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpReply a = Http(apache_->Port(), "GET", c.url);
    ASSERT_EQ(a.status, c.status) << apache_->ErrorLog();
    if (c.status == 200) EXPECT_EQ(Width(a), c.width);
    for (const auto& f : fronts) {
      SCOPED_TRACE(f.name);
      HttpReply r = Http(f.port, "GET", c.url);
      EXPECT_EQ(r.status, a.status) << nginx_->ErrorLog();
      if (c.status != 200) continue;
      EXPECT_EQ(r.body.size(), a.body.size());
      EXPECT_TRUE(r.body == a.body) << "not the same file";
      // Apache names no type for an extension it does not know; we say octet-stream.
      if (!a.Header("content-type").empty())
        EXPECT_EQ(r.Header("content-type"), a.Header("content-type"));
      EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    }
  }
}

TEST_F(Gateway, StandaloneSendsValidatorsRangesAndNotModified) {
  const std::string url = "/photos/a.jpg?cmd=thumb&w=120";
  HttpReply full = Http(standalone_->Port(), "GET", url);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(Width(full), 120);
  EXPECT_EQ(full.Header("content-type"), "image/jpeg");
  EXPECT_EQ(full.Header("cache-control"), "public, max-age=600");
  const std::string etag = full.Header("etag"), modified = full.Header("last-modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const size_t size = full.body.size();
  struct Case {
    std::string header;
    int status;
    std::string body;
    std::string range;
  } cases[] = {
      {"If-None-Match: " + etag, 304, "", ""},
      {"If-None-Match: \"other\", W/" + etag, 304, "", ""},
      {"If-None-Match: \"other\"", 200, full.body, ""},
      {"If-Modified-Since: " + modified, 304, "", ""},
      {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", 200, full.body, ""},
      {"Range: bytes=0-99", 206, full.body.substr(0, 100), "bytes 0-99/" + std::to_string(size)},
      {"Range: bytes=-10", 206, full.body.substr(size - 10),
       "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + "/" +
           std::to_string(size)},
      {"Range: bytes=100-", 206, full.body.substr(100),
       "bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"Range: bytes=" + std::to_string(size) + "-", 416, "Range Not Satisfiable\n",
       "bytes */" + std::to_string(size)},
      {"Range: bytes=99999999999-", 416, "Range Not Satisfiable\n",
       "bytes */" + std::to_string(size)},
      {"Range: bytes=0-1,5-6", 200, full.body, ""},  // several ranges: the whole file
      {"Range: lines=1-2", 200, full.body, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpReply r = Http(standalone_->Port(), "GET", url, {c.header});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.Header("content-range"), c.range);
    if (c.status == 304) EXPECT_EQ(r.Header("etag"), etag);
  }
  // The original's tag does not match the processed file, and the other way round.
  HttpReply plain = Http(standalone_->Port(), "GET", "/photos/a.jpg");
  EXPECT_NE(plain.Header("etag"), etag);
  EXPECT_EQ(
      Http(standalone_->Port(), "GET", url, {"If-None-Match: " + plain.Header("etag")}).status,
      200);
  // HEAD: the original's headers, never processed.
  HttpReply head = Http(standalone_->Port(), "HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(fs::file_size(docs_ + "/photos/a.jpg")));
}

// Targets that try to leave the document root, through both fronts of the gateway. Nothing
// outside the root or the cache is ever sent.
TEST_F(Gateway, TargetsOutsideTheRootAreRefused) {
  const std::string secret = ReadFile(home_ + "/secret.jpg");
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/../secret.jpg", 400},
      {"/photos/../../secret.jpg?cmd=thumb&w=10", 400},
      {"/photos/%2e%2e/%2e%2e/secret.jpg", 400},
      {"/photos/%2E%2E/%2E%2E/secret.jpg?cmd=thumb&w=10", 400},
      {"/photos/.%2e/.%2E/secret.jpg", 400},
      {"/photos/%2e/a.jpg", 400},
      {"/photos%2f..%2f..%2fsecret.jpg", 400},
      {"/photos%2F..%2F..%2Fsecret.jpg", 400},
      {"/photos/a.jpg%00.txt", 400},
      {"/photos/a.jpg%00?cmd=thumb&w=10", 400},
      {"/photos/a%zz.jpg", 400},
      {"/photos/a.jpg%", 400},
      {"/photos/%2e%2e", 400},
      {"/photos/..", 400},
      {"/photos/.%2E", 400},
      {"/photos/%2e%2e?cmd=thumb&w=10", 400},
      {"/photos/..%2fsecret.jpg", 400},
      {"/photos/%2e%2e%2f%2e%2e%2fsecret.jpg", 400},
      {"//../secret.jpg", 400},
      {"/photos/a.jpg/../../secret.jpg", 400},
      {"/photos/%u002e%u002e/secret.jpg", 400},           // not an escape
      {"http://x/../secret.jpg", 400},                    // absolute form
      {"/photos/%252e%252e/%252e%252e/secret.jpg", 404},  // decoded once: a name with "%2e"
      // Overlong UTF-8 forms of "." are bytes of a name, never a dot.
      {"/photos/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.jpg", 404},
      {"/photos/%e0%80%ae%e0%80%ae/%e0%80%ae%e0%80%ae/secret.jpg", 404},
      {"/photos/..;/..;/secret.jpg", 404},
      {"/photos/.../secret.jpg", 404},
      {"/photos/..%5c..%5csecret.jpg", 404},  // a backslash is a name character
      {"/photos/out.jpg", 404},               // a link out of the root
      {"/photos/out.jpg?cmd=thumb&w=10", 404},
      {"/photos/home/secret.jpg", 404},  // a link to a folder outside
      {"/photos/", 404},
      {"/photos", 404},
      {"/vt4-cache/nothing.jpg", 404},  // the internal locations are not for visitors
      {"/vt4-docs/photos/a.jpg", 404},
  };
  const Front fronts[] = {{"vt4http", standalone_->Port()}, {"nginx", nginx_port_}};
  for (const auto& c : cases)
    for (const auto& f : fronts) {
      SCOPED_TRACE(std::string(f.name) + " " + c.target);
      HttpReply r = HttpRaw(f.port, std::string("GET ") + c.target +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      // nginx refuses some of these itself, with 400 where we would say 404 or the reverse.
      if (std::string(f.name) == "nginx")
        EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
      else
        EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body.find(secret.substr(0, 64)), std::string::npos);
      EXPECT_NE(r.status, 200);
    }
}

// Long lines, long queries, HTTP/1.0, pipelining, a body on a GET, other methods.
TEST_F(Gateway, OddRequestsGetTheirAnswers) {
  const uint16_t port = standalone_->Port();
  const std::string original = ReadFile(docs_ + "/photos/a.jpg");
  // A 10 KB query does not fit the front end's URL buffer: served unprocessed, as by Apache.
  HttpReply long_query =
      Http(port, "GET", "/photos/a.jpg?cmd=thumb&w=100&pad=" + std::string(10 * 1024, 'p'));
  EXPECT_EQ(long_query.status, 200);
  EXPECT_TRUE(long_query.body == original);
  // 64 KB request lines and headers are refused before they are parsed.
  HttpReply long_line = Http(port, "GET", "/photos/a.jpg?" + std::string(64 * 1024, 'q'));
  EXPECT_TRUE(long_line.status == 414 || long_line.status == 431 || long_line.status == 0)
      << long_line.status;
  HttpReply long_header =
      Http(port, "GET", "/photos/a.jpg?cmd=thumb&w=100", {"X-Pad: " + std::string(64 * 1024, 'h')});
  EXPECT_TRUE(long_header.status == 431 || long_header.status == 0) << long_header.status;
  // 64 KB as two thousand short headers.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back("X-H" + std::to_string(i) + ": " + std::string(24, 'v'));
  HttpReply many_headers = Http(port, "GET", "/photos/a.jpg?cmd=thumb&w=100", many);
  EXPECT_TRUE(many_headers.status == 431 || many_headers.status == 0) << many_headers.status;
  const Front fronts[] = {{"vt4http", port}, {"nginx", nginx_port_}};
  for (const auto& f : fronts) {
    SCOPED_TRACE(f.name);
    // HTTP/1.0 without a Host.
    HttpReply old = HttpRaw(f.port, "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(Width(old), 100);
    // Keep-alive asked for: a second request on the same connection is answered too.
    HttpReply kept = HttpRaw(f.port,
                             "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.0\r\nHost: x\r\n"
                             "Connection: keep-alive\r\n\r\nGET /photos/n.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(kept.status, 200);
    EXPECT_NE(kept.body.find("not a picture\n"), std::string::npos);
    // Three pipelined requests on one connection: three answers, in order.
    HttpReply piped = HttpRaw(f.port,
                              "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /photos/missing.jpg HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /photos/n.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(piped.status, 200);
    const size_t missing = piped.body.find("HTTP/1.1 404");
    const size_t text = piped.body.find("HTTP/1.1 200");
    EXPECT_NE(missing, std::string::npos);
    EXPECT_NE(text, std::string::npos);
    EXPECT_LT(missing, text);
    EXPECT_NE(piped.body.find("not a picture\n", text), std::string::npos);
  }
  // nginx takes no 10 KB request line, nor 64 KB of headers (Apache neither): a clear refusal,
  // and the site serves on.
  HttpReply nginx_query =
      Http(nginx_port_, "GET", "/photos/a.jpg?cmd=thumb&w=100&pad=" + std::string(10 * 1024, 'p'));
  EXPECT_TRUE(nginx_query.status == 414 || nginx_query.status == 400) << nginx_query.status;
  HttpReply nginx_header = Http(nginx_port_, "GET", "/photos/a.jpg?cmd=thumb&w=100",
                                {"X-Pad: " + std::string(64 * 1024, 'h')});
  EXPECT_TRUE(nginx_header.status == 400 || nginx_header.status == 431 || nginx_header.status == 0)
      << nginx_header.status;
  EXPECT_EQ(Width(Http(nginx_port_, "GET", "/photos/a.jpg?cmd=thumb&w=100")), 100);
  // A body on a GET is read away.
  HttpReply body = HttpRaw(port,
                           "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(Width(body), 100);
  for (const char* method : {"POST", "PUT", "DELETE", "GETX"}) {
    HttpReply r = Http(port, method, "/photos/a.jpg?cmd=thumb&w=100");
    EXPECT_EQ(r.status, 405) << method;
  }
  // A document root that is a symbolic link: served, and still closed to links out of it.
  CGatewayProcess linked;
  ASSERT_TRUE(linked.Start(home_, home_ + "/www-link", {}, home_ + "/linked.log"));
  EXPECT_EQ(Width(Http(linked.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100")), 100);
  EXPECT_EQ(Http(linked.Port(), "GET", "/photos/out.jpg").status, 404);
  // The gateway is still there.
  EXPECT_EQ(Width(Http(port, "GET", "/photos/a.jpg?cmd=thumb&w=100")), 100);
}

// Behind nginx the file goes out through nginx's own static module: its ranges, 416 and
// validators, on a processed thumbnail and on an original.
TEST_F(Gateway, NginxSendsRangesAndValidatorsOfWhatTheGatewayNames) {
  for (const char* url : {"/photos/a.jpg?cmd=thumb&w=120", "/photos/a.jpg"}) {
    SCOPED_TRACE(url);
    HttpReply full = Http(nginx_port_, "GET", url);
    ASSERT_EQ(full.status, 200) << nginx_->ErrorLog();
    EXPECT_EQ(Width(full), std::string(url).find('?') == std::string::npos ? 640 : 120);
    EXPECT_EQ(full.Header("accept-ranges"), "bytes");
    const std::string etag = full.Header("etag");
    ASSERT_FALSE(etag.empty());
    const size_t size = full.body.size();
    const std::string total = "/" + std::to_string(size);
    struct Case {
      std::string header;
      int status;
      std::string body;  // checked for 206
      std::string range;
    } cases[] = {
        {"Range: bytes=0-99", 206, full.body.substr(0, 100), "bytes 0-99" + total},
        {"Range: bytes=-10", 206, full.body.substr(size - 10),
         "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total},
        {"Range: bytes=100-", 206, full.body.substr(100),
         "bytes 100-" + std::to_string(size - 1) + total},
        {"Range: bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 1000), 206,
         full.body.substr(size - 1),
         "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + total},
        {"Range: bytes=" + std::to_string(size) + "-", 416, "", "bytes */" + std::to_string(size)},
        {"Range: bytes=99999999999-", 416, "", "bytes */" + std::to_string(size)},
        {"If-None-Match: " + etag, 304, "", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.header);
      HttpReply r = Http(nginx_port_, "GET", url, {c.header});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("content-range"), c.range);
      if (c.status == 206) EXPECT_TRUE(r.body == c.body) << "not the range of the same file";
    }
  }
}

TEST_F(Gateway, ServiceDownServesTheOriginalAndDefaultFilesAreMissing) {
  const std::string original = ReadFile(docs_ + "/photos/a.jpg");
  ASSERT_EQ(service_->Stop(), 0);
  const Front fronts[] = {{"vt4http", standalone_->Port()}, {"nginx", nginx_port_}};
  for (const auto& f : fronts) {
    SCOPED_TRACE(f.name);
    HttpReply r = Http(f.port, "GET", "/photos/a.jpg?cmd=thumb&w=100");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == original);
    EXPECT_EQ(Http(f.port, "GET", "/gallery/photo.jpg").status, 404);
    EXPECT_EQ(Http(f.port, "GET", "/photos/missing.jpg?cmd=thumb&w=100").status, 404);
  }
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  for (const auto& f : fronts)
    EXPECT_EQ(Width(Http(f.port, "GET", "/photos/a.jpg?cmd=thumb&w=100")), 100) << f.name;
}

TEST_F(Gateway, KeepAliveConnectionsUnderLoadStayFlat) {
  auto run = [&](int total) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&, t] {
        vt4::test::CHttpConnection c(nginx_port_);
        vt4::test::CHttpConnection s(standalone_->Port());
        HttpReply r;
        static const char* urls[] = {"/photos/a.jpg?cmd=thumb&w=100", "/gallery/photo.jpg",
                                     "/photos/a.jpg", "/photos/a.jpg?cmd=nosuchcommand",
                                     "/photos/n.txt?x=1"};
        for (int i = t; i < total; i += 8) {
          if (!c.Get(urls[i % 5], &r) || r.status != 200) ++failures;
          if (!s.Get(urls[i % 5], &r) || r.status != 200) ++failures;
        }
      });
    for (auto& t : clients) t.join();
    return failures.load();
  };
  ASSERT_EQ(run(1000), 0);
  const long rss = vt4::test::ResidentKb(standalone_->Pid());
  const int fds = vt4::test::DescriptorCount(standalone_->Pid());
  ASSERT_EQ(run(5000), 0);
  EXPECT_LE(vt4::test::DescriptorCount(standalone_->Pid()), fds + 2);
  EXPECT_LT(vt4::test::ResidentKb(standalone_->Pid()) - rss, 2048) << "resident memory grew (kB)";
}

// Many clients that send half a request and wait: the connection count is bounded, each is
// closed after the idle time-out, memory stays small, and the gateway serves again afterwards.
TEST_F(Gateway, SlowClientsAreBoundedAndTimedOut) {
  CGatewayProcess slow;
  ASSERT_TRUE(slow.Start(home_, docs_, {"--timeout", "1", "--max-connections", "200"},
                         home_ + "/slow.log"));
  const long rss = vt4::test::ResidentKb(slow.Pid());
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(slow.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;
    }
    const char part[] = "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.1\r\nHo";
    if (send(fd, part, sizeof part - 1, MSG_NOSIGNAL) < 0) {
    }
    fds.push_back(fd);
  }
  EXPECT_LE(vt4::test::DescriptorCount(slow.Pid()), 200 + 64);
  EXPECT_LT(vt4::test::ResidentKb(slow.Pid()) - rss, 16 * 1024);
  // Every one of them is closed by the gateway: at once when over the bound, or after the
  // time-out; those still in the listen queue are taken, and closed, as places free up.
  int open = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    open = 0;
    for (int fd : fds) {
      char c;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++open;
    }
    if (open == 0) break;
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(Width(Http(slow.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100")), 100);
}

}  // namespace
