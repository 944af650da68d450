// samples/nginx/vintor4-microcache.conf in a real nginx, in front of the sample site on a unix
// socket, vt4http and the real vintor4 behind it: repeats come from nginx's cache, and nothing
// is kept that must not be (other devices and formats, 404, results of one request, an edited
// source after the lifetime).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CGatewayProcess;
using vt4::test::CNginxProcess;
using vt4::test::CServiceProcess;
using vt4::test::Http;
using vt4::test::HttpReply;
namespace fs = std::filesystem;

namespace {

using vt4::test::ReadFile;
using vt4::test::WriteFile;

constexpr char kWebp[] = "Accept: image/webp,*/*";
constexpr char kPlain[] = "Accept: image/png,image/*;q=0.8,*/*;q=0.5";

bool IsJpeg(const std::string& b) { return b.size() > 2 && b[0] == '\xff' && b[1] == '\xd8'; }
bool IsWebp(const std::string& b) { return b.size() > 12 && b.compare(8, 4, "WEBP") == 0; }

class Microcache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new CServiceProcess();
    home_ = service_->Home();
    docs_ = home_ + "/www";
    chmod(home_.c_str(), 0755);  // nginx's account reaches pictures and results
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/a.jpg", 640, 480));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/e.jpg", 640, 480));
    WriteIni(true);
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
    ASSERT_TRUE(vt4::test::GrantWebServer(home_ + "/Cache"));
    gateway_ = new CGatewayProcess();
    ASSERT_TRUE(gateway_->Start(home_, docs_, {"--mode", "nginx"}, home_ + "/gateway.log"))
        << ReadFile(home_ + "/gateway.log");

    // One nginx runs the site on a socket and a front with a long lifetime, so that counting
    // what reaches the gateway assumes nothing about timing; a second runs the front as it
    // stands in the sample.
    const std::string socket = home_ + "/site.sock";
    ASSERT_LT(socket.size(), 100u);
    long_port_ = vt4::test::UnusedPort();
    site_ = new CNginxProcess();
    ASSERT_TRUE(site_->Start(
        home_ + "/nginx",
        vt4::test::SampleSiteOn("unix:" + socket, docs_, home_ + "/Cache", gateway_->Port()) +
            vt4::test::SampleMicrocache(long_port_, socket, home_ + "/nginx/micro", "300s"),
        long_port_))
        << site_->ErrorLog();
    sample_port_ = vt4::test::UnusedPort();
    front_ = new CNginxProcess();
    ASSERT_TRUE(
        front_->Start(home_ + "/front",
                      vt4::test::SampleMicrocache(sample_port_, socket, home_ + "/front/micro", ""),
                      sample_port_))
        << front_->ErrorLog();
  }
  static void TearDownTestSuite() {
    delete front_;
    delete site_;
    delete gateway_;
    delete service_;
  }

  static void WriteIni(bool use_cache) {
    WriteFile(service_->Path("vintor4.ini"),
              "[Server]\r\nPort=" + std::to_string(service_->Port()) + "\r\nWorkThreadCount=4\r\n" +
                  (use_cache ? "" : "UseCache=false\r\n") +
                  "[ImageProcessing]\r\nCommandTimeout=20\r\nImageTargetByAccept=1\r\n");
  }
  // Writes the ini and waits until the service makes its results by it.
  static bool SwitchCache(bool use_cache) {
    WriteIni(use_cache);
    for (int i = 0; i < 200; ++i) {
      std::u16string text;
      const std::u16string photo = vt4::platform::FromUtf8(docs_ + "/photos/a.jpg");
      if (service_->Get(photo, u"cmd=thumb&w=12", u"", &text) == 0 &&
          (text.find(u"/nocache/") == std::u16string::npos) == use_cache)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The gateway's count of answers with |outcome|, from its own /metrics.
  static long Answered(const std::string& outcome) {
    HttpReply m = Http(gateway_->Port(), "GET", "/metrics");
    const std::string key = "vt4http_requests_total{outcome=\"" + outcome + "\"} ";
    const size_t at = m.body.find(key);
    return at == std::string::npos ? -1 : std::stol(m.body.substr(at + key.size()));
  }
  static std::pair<int, int> Size(const HttpReply& r) { return vt4::test::PictureSizeOf(r.body); }

  static inline CServiceProcess* service_ = nullptr;
  static inline CGatewayProcess* gateway_ = nullptr;
  static inline CNginxProcess* site_ = nullptr;
  static inline CNginxProcess* front_ = nullptr;
  static inline uint16_t long_port_ = 0, sample_port_ = 0;
  static inline std::string home_, docs_;
};

// The first request is made by the service; repeats, a range of it and a revalidation are
// answered by nginx alone.
TEST_F(Microcache, RepeatsAreSentFromNginxsCache) {
  const std::string url = "/photos/a.jpg?cmd=thumb&w=100";
  const long before = Answered("processed");
  HttpReply first = Http(long_port_, "GET", url);
  ASSERT_EQ(first.status, 200) << site_->ErrorLog();
  ASSERT_TRUE(IsJpeg(first.body));
  EXPECT_EQ(Size(first), std::make_pair(100, 75));
  for (int i = 0; i < 10; ++i) {
    HttpReply again = Http(long_port_, "GET", url);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
  }
  HttpReply part = Http(long_port_, "GET", url, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, first.body.substr(0, 100));
  ASSERT_FALSE(first.Header("etag").empty());
  HttpReply same = Http(long_port_, "GET", url, {"If-None-Match: " + first.Header("etag")});
  EXPECT_EQ(same.status, 304);
  // The browser still learns how long it may keep the result.
  EXPECT_NE(first.Header("cache-control").find("max-age=604800"), std::string::npos);
  EXPECT_EQ(Answered("processed"), before + 1);
}

// A device (User-Agent) and a format wish (Accept) are part of what the answer depends on:
// each is an entry of its own and none is given another's result.
TEST_F(Microcache, DevicesAndFormatWishesAreKeptApart) {
  const std::string url = "/photos/a.jpg?cmd=thumb&w=90";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool webp;
  } cases[] = {
      {"no Accept", {}, false},
      {"takes WebP", {kWebp}, true},
      {"takes no WebP", {kPlain}, false},
      {"another device, WebP", {kWebp, "User-Agent: Phone/1.0"}, true},
  };
  const long before = Answered("processed");
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      HttpReply r = Http(long_port_, "GET", url, c.headers);
      ASSERT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(IsWebp(r.body), c.webp) << c.name << " round " << round;
      EXPECT_EQ(IsJpeg(r.body), !c.webp) << c.name << " round " << round;
      EXPECT_NE(r.Header("vary").find("Accept"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(Answered("processed"), before + long(std::size(cases)));
}

// What is not a 200 is asked again every time.
TEST_F(Microcache, FailuresAreNotKept) {
  const long missing = Answered("missing");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Http(long_port_, "GET", "/photos/none.jpg?cmd=thumb&w=10").status, 404);
  EXPECT_EQ(Answered("missing"), missing + 3);
}

// With UseCache off the service makes a result for each request: nginx keeps none of them and
// tells browsers not to either.
TEST_F(Microcache, ResultsOfOneRequestAreNotKept) {
  ASSERT_TRUE(SwitchCache(false));
  const std::string url = "/photos/a.jpg?cmd=thumb&w=70";
  const long before = Answered("processed");
  for (int i = 0; i < 3; ++i) {
    HttpReply r = Http(long_port_, "GET", url);
    ASSERT_EQ(r.status, 200) << site_->ErrorLog();
    EXPECT_EQ(Size(r), std::make_pair(70, 52));
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
  }
  EXPECT_EQ(Answered("processed"), before + 3);
  ASSERT_TRUE(SwitchCache(true));
}

// The sample's own lifetime: a changed source shows soon, not after the browsers' seven days.
TEST_F(Microcache, AnEditedSourceShowsAfterTheLifetime) {
  const std::string url = "/photos/e.jpg?cmd=thumb&w=64";
  HttpReply first = Http(sample_port_, "GET", url);
  ASSERT_EQ(first.status, 200) << front_->ErrorLog();
  ASSERT_EQ(Size(first), std::make_pair(64, 48));
  ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/e.jpg", 300, 300));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::pair<int, int> size;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size = Size(Http(sample_port_, "GET", url));
  } while (size != std::make_pair(64, 64) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(size, std::make_pair(64, 64));
}

}  // namespace
