// The browser's choice of format through a real Apache with mod_vintor4 (and through vt4http,
// which runs the same filter, on its own and behind nginx with the sample site) before the real
// vintor4: with ImageTargetByAccept on, an Accept header that names AVIF or WebP gets that format
// as its own cached result, and the answer says that it varies with Accept. One service and one
// of each host serve the suite; a test that changes the ini or stops the service puts it back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#ifdef VT4_GATEWAY_BINARY
#include "tests/e2e/gateway_process.h"
#endif
#include "tests/e2e/service_process.h"

using vt4::test::CApacheProcess;
using vt4::test::CServiceProcess;
using vt4::test::HttpReply;
namespace fs = std::filesystem;

namespace {

using vt4::test::ReadFile;
using vt4::test::WriteFile;

constexpr char kBoth[] = "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8";
constexpr char kWebpOnly[] = "Accept: image/webp,*/*";
constexpr char kNeither[] = "Accept: image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";

// The container a reply's bytes are in, by their first bytes.
std::string Magic(const std::string& b) {
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return "webp";
  if (b.size() >= 12 && b.compare(4, 8, "ftypavif") == 0) return "avif";
  return "other";
}

bool VariesWithAccept(const HttpReply& r) {
  return r.Header("vary").find("Accept") != std::string::npos;
}

class ApacheAccept : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new CServiceProcess();
    home_ = service_->Home();
    docs_ = home_ + "/www";
    chmod(home_.c_str(), 0755);  // the web server's account reaches pictures and results
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/a.jpg", 640, 480));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/gallery/g.jpg", 400, 300));
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/pngs/p.jpg", 200, 100));
    original_ = ReadFile(docs_ + "/photos/a.jpg");
    WriteIni(true);
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
    ASSERT_TRUE(vt4::test::GrantWebServer(home_ + "/Cache"));
    apache_ = new CApacheProcess(home_ + "/apache", docs_, home_);
    ASSERT_TRUE(apache_->Start()) << apache_->ErrorLog();
    hosts_ = {{"Apache", apache_->Port()}};
#ifdef VT4_GATEWAY_BINARY
    gateway_ = new vt4::test::CGatewayProcess();
    ASSERT_TRUE(gateway_->Start(home_, docs_, {}, home_ + "/gateway.log"));
    hosts_.push_back({"vt4http", gateway_->Port()});
    // Behind nginx with the sample site: the Vary of the gateway's redirect must get through.
    behind_ = new vt4::test::CGatewayProcess();
    ASSERT_TRUE(behind_->Start(home_, docs_, {"--mode", "nginx"}, home_ + "/behind.log"));
    const uint16_t nginx_port = vt4::test::UnusedPort();
    nginx_ = new vt4::test::CNginxProcess();
    ASSERT_TRUE(nginx_->Start(
        home_ + "/nginx",
        vt4::test::SampleSite(nginx_port, docs_, home_ + "/Cache", behind_->Port()), nginx_port))
        << nginx_->ErrorLog();
    hosts_.push_back({"nginx", nginx_port});
#endif
  }
  static void TearDownTestSuite() {
#ifdef VT4_GATEWAY_BINARY
    delete nginx_;
    delete behind_;
    delete gateway_;
    nginx_ = nullptr;
    behind_ = nullptr;
    gateway_ = nullptr;
#endif
    delete apache_;
    delete service_;
    apache_ = nullptr;
    service_ = nullptr;
  }

  struct Host {
    const char* name;
    uint16_t port;
  };

  static void WriteIni(bool by_accept) {
    WriteFile(service_->Path("vintor4.ini"),
              "[Server]\r\nPort=" + std::to_string(service_->Port()) +
                  "\r\nWorkThreadCount=4\r\n[ImageProcessing]\r\nCommandTimeout=20\r\n" +
                  (by_accept ? "ImageTargetByAccept=1\r\n" : "") +
                  "[DefaultCommand]\r\nCommand0=" + docs_ + "/gallery/;cmd=thumb&w=80\r\n" +
                  "Command1=" + docs_ + "/pngs/;cmd=thumb&w=30&format=png\r\n");
  }
  // Writes the ini and waits until every host's filter answers by it (one change notification).
  static bool Switch(bool by_accept) {
    WriteIni(by_accept);
    for (const Host& h : hosts_) {
      int i = 0;
      while (VariesWithAccept(Get(h, "/photos/a.jpg?cmd=thumb&w=20", {kNeither})) != by_accept) {
        if (++i == 200) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return true;
  }

  static HttpReply Get(const Host& host, const std::string& url,
                       const std::vector<std::string>& extra = {}) {
    return vt4::test::Http(host.port, "GET", url, extra);
  }
  static HttpReply Get(const std::string& url, const std::vector<std::string>& extra = {}) {
    return Get(hosts_[0], url, extra);
  }
  static std::pair<int, int> Size(const HttpReply& r) { return vt4::test::PictureSizeOf(r.body); }
  // The result file of the cache that holds exactly |body|, or empty.
  static std::string CacheFileOf(const std::string& body) {
    for (auto& e : fs::recursive_directory_iterator(home_ + "/Cache"))
      if (e.is_regular_file() && e.path().filename() != "index.dat" && ReadFile(e.path()) == body)
        return e.path().string();
    return std::string();
  }
  // The hit column of the service's last request line.
  static std::string LastHit() {
    auto lines = service_->RequestLines();
    if (lines.empty()) return "?";
    std::vector<std::string> cols;
    std::stringstream in(lines.back());
    for (std::string col; std::getline(in, col, ',');) cols.push_back(col);
    return cols.size() >= 2 ? cols[cols.size() - 2] : "?";
  }

  static inline CServiceProcess* service_ = nullptr;
  static inline CApacheProcess* apache_ = nullptr;
#ifdef VT4_GATEWAY_BINARY
  static inline vt4::test::CGatewayProcess* gateway_ = nullptr;
  static inline vt4::test::CGatewayProcess* behind_ = nullptr;
  static inline vt4::test::CNginxProcess* nginx_ = nullptr;
#endif
  static inline std::vector<Host> hosts_;
  static inline std::string home_, docs_, original_;
};

// The three browsers of the issue: each gets its own format from its own cache file, and a
// repeat is a hit on that file.
TEST_F(ApacheAccept, EachBrowserGetsItsFormatAsItsOwnCachedResult) {
  struct Case {
    const char* accept;
    const char* type;
    const char* magic;
    const char* extension;
  } cases[] = {
      {kBoth, "image/avif", "avif", ".avif"},
      {kWebpOnly, "image/webp", "webp", ".webp"},
      {kNeither, "image/jpeg", "jpeg", ".jpg"},
  };
  const std::string url = "/photos/a.jpg?cmd=thumb&w=100";
  std::set<std::string> files;
  for (const auto& c : cases) {
    for (const Host& host : hosts_) {
      SCOPED_TRACE(std::string(host.name) + " " + c.accept);
      const bool first = &host == &hosts_[0];
      HttpReply r = Get(host, url, {c.accept});
      ASSERT_EQ(r.status, 200) << apache_->ErrorLog();
      EXPECT_EQ(r.Header("content-type"), c.type);
      EXPECT_EQ(Magic(r.body), c.magic);
      EXPECT_EQ(Size(r), std::make_pair(100, 75));
      EXPECT_TRUE(VariesWithAccept(r)) << r.Header("vary");
      const std::string file = CacheFileOf(r.body);
      ASSERT_FALSE(file.empty()) << "not a file of the result cache";
      EXPECT_EQ(fs::path(file).extension(), c.extension);
      files.insert(file);
      EXPECT_EQ(LastHit(), first ? "0" : "1");
      HttpReply again = Get(host, url, {c.accept});
      EXPECT_EQ(again.body, r.body);
      EXPECT_EQ(LastHit(), "1");
    }
  }
  EXPECT_EQ(files.size(), 3u) << "one cache file per format, shared by the hosts";
  // No Accept header at all: the extension's format.
  for (const Host& host : hosts_) {
    HttpReply bare = Get(host, url);
    EXPECT_EQ(bare.Header("content-type"), "image/jpeg") << host.name;
    EXPECT_TRUE(VariesWithAccept(bare)) << host.name;
  }
}

// A revalidation of the negotiated file keeps its Vary, so a cache stores the pair correctly.
TEST_F(ApacheAccept, NotModifiedKeepsVary) {
  const std::string url = "/photos/a.jpg?cmd=thumb&w=110";
  for (const Host& host : hosts_) {
    SCOPED_TRACE(host.name);
    HttpReply first = Get(host, url, {kBoth});
    ASSERT_EQ(first.status, 200);
    ASSERT_FALSE(first.Header("etag").empty());
    HttpReply again = Get(host, url, {kBoth, "If-None-Match: " + first.Header("etag")});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(VariesWithAccept(again)) << again.Header("vary");
  }
}

// Folder default commands take part; a URL that names a format keeps it and does not vary; a
// format no encoder writes is refused by the service and the file is served as it is.
TEST_F(ApacheAccept, DefaultFoldersAndFormatsTheUrlNames) {
  struct Case {
    const char* url;
    const char* accept;
    const char* magic;
    std::pair<int, int> size;
    bool vary;
  } cases[] = {
      {"/gallery/g.jpg", kWebpOnly, "webp", {80, 60}, true},
      {"/gallery/g.jpg", kNeither, "jpeg", {80, 60}, true},
      {"/photos/a.jpg?cmd=thumb&w=80&format=png", kBoth, "png", {80, 60}, false},
      {"/photos/a.jpg?format=webp", kBoth, "webp", {640, 480}, false},
      {"/photos/a.jpg?cmd=thumb&w=90&format=xyz", kBoth, "jpeg", {640, 480}, false},
  };
  for (const auto& c : cases) {
    for (const Host& host : hosts_) {
      SCOPED_TRACE(std::string(host.name) + " " + c.url + " " + c.accept);
      HttpReply r = Get(host, c.url, {c.accept});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(Magic(r.body), c.magic);
      EXPECT_EQ(Size(r), c.size);
      EXPECT_EQ(VariesWithAccept(r), c.vary) << r.Header("vary");
    }
  }
  EXPECT_EQ(Get("/photos/a.jpg?cmd=thumb&w=90&format=xyz", {kBoth}).body, original_);
}

// GET itself: the command's format parameter (the request's over the folder default's) names
// the result's format; a format alone converts; a name no encoder writes is refused.
TEST_F(ApacheAccept, GetTakesTheFormatOfTheCommand) {
  const std::u16string photo = vt4::platform::FromUtf8(docs_ + "/photos/a.jpg");
  const std::u16string png_folder = vt4::platform::FromUtf8(docs_ + "/pngs/p.jpg");
  struct Case {
    std::u16string source;
    std::u16string query;
    int32_t code;
    const char* extension;
  } cases[] = {
      {photo, u"format=webp", 0, ".webp"},
      {photo, u"cmd=thumb&w=10&format=AVIF", 0, ".avif"},
      {photo, u"cmd=thumb&w=10&format=jpeg", 0, ".jpg"},
      {photo, u"cmd=thumb&w=10&format=", 0, ".jpg"},
      {photo, u"format=png&autorotate=true", 0, ".png"},
      {photo, u"cmd=thumb&w=10&format=gif", 202, nullptr},
      {photo, u"cmd=thumb&w=10&format=../x", 202, nullptr},
      {photo, u"x=1", 101, nullptr},
      {png_folder, u"", 0, ".png"},
      {png_folder, u"cmd=gray", 0, ".png"},
      {png_folder, u"format=webp", 0, ".webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vt4::platform::ToUtf8(c.source + u"?" + c.query));
    std::u16string path;
    ASSERT_EQ(service_->Get(c.source, c.query, u"", &path), c.code);
    if (!c.extension) continue;
    const std::string file = vt4::platform::ToUtf8(path);
    EXPECT_EQ(fs::path(file).extension(), c.extension);
    EXPECT_EQ(Magic(ReadFile(file)), std::string(c.extension).substr(1) == "jpg"
                                         ? "jpeg"
                                         : std::string(c.extension).substr(1));
  }
}

// Off (the default): the format of the source's extension, and no Vary.
TEST_F(ApacheAccept, SettingOffKeepsTheExtensionsFormat) {
  ASSERT_TRUE(Switch(false));
  for (const char* accept : {kBoth, kWebpOnly}) {
    for (const Host& host : hosts_)
      for (const char* url : {"/photos/a.jpg?cmd=thumb&w=100", "/gallery/g.jpg"}) {
        SCOPED_TRACE(std::string(host.name) + " " + url + " " + accept);
        HttpReply r = Get(host, url, {accept});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "image/jpeg");
        EXPECT_EQ(Magic(r.body), "jpeg");
        EXPECT_EQ(r.Header("vary"), "");
      }
  }
  ASSERT_TRUE(Switch(true));
}

// With the service down the file is served as without the setting: unprocessed, no Vary.
TEST_F(ApacheAccept, ServiceDownServesTheFileAsItIs) {
  ASSERT_EQ(service_->Stop(), 0);
  for (const Host& host : hosts_) {
    SCOPED_TRACE(host.name);
    HttpReply r = Get(host, "/photos/a.jpg?cmd=thumb&w=100", {kBoth});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, original_);
    EXPECT_EQ(r.Header("vary"), "");
    EXPECT_EQ(Get(host, "/gallery/g.jpg", {kBoth}).status, 404);
  }
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
}

}  // namespace
