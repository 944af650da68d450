// The filter's result memo (ResultMemoSeconds) through a real Apache with mod_vintor4 and a
// real vt4http, before the real vintor4. Each host runs twice: once over the service's own
// vintor4.ini (memo off, the default) and once over a front-end ini of its own that turns the
// memo on and names the service's cache as CachePath. A remembered thumbnail is served with the
// service stopped; a result the test deletes makes the service be asked again; with the memo
// off every request reaches the service, as before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/common/test_home.h"
#include "tests/common/wait_for.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CApacheProcess;
using vt4::test::CGatewayProcess;
using vt4::test::CServiceProcess;
using vt4::test::HttpReply;
namespace fs = std::filesystem;

namespace {

using vt4::test::ReadFile;
using vt4::test::WriteFile;

constexpr char kUrl[] = "/photos/a.jpg?cmd=thumb&w=100";

class ApacheMemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new CServiceProcess();
    home_ = service_->Home();
    docs_ = home_ + "/www";
    const std::string memo_home = home_ + "/front";
    chmod(home_.c_str(), 0755);  // the web server's account reaches pictures, results, inis
    ASSERT_TRUE(vt4::test::WritePicture(docs_ + "/photos/a.jpg", 640, 480));
    original_ = ReadFile(docs_ + "/photos/a.jpg");
    WriteFile(service_->Path("vintor4.ini"),
              "[Server]\r\nPort=" + std::to_string(service_->Port()) +
                  "\r\n[ImageProcessing]\r\nCommandTimeout=20\r\n");
    fs::create_directories(memo_home);
    chmod(memo_home.c_str(), 0755);
    WriteFile(memo_home + "/vintor4.ini",
              "[Server]\r\nPort=" + std::to_string(service_->Port()) + "\r\nCachePath=" + home_ +
                  "/Cache\r\n[ImageProcessing]\r\nCommandTimeout=20\r\nResultMemoSeconds=300\r\n"
                  "ResultMemoEntries=64\r\n");
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
    ASSERT_TRUE(vt4::test::GrantWebServer(home_ + "/Cache"));
    for (bool memo : {false, true}) {
      const std::string& ini_home = memo ? memo_home : home_;
      const std::string tag = memo ? "memo" : "plain";
      auto* apache = new CApacheProcess(home_ + "/apache-" + tag, docs_, ini_home);
      apaches_.push_back(apache);
      ASSERT_TRUE(apache->Start()) << apache->ErrorLog();
      hosts_.push_back({memo ? "Apache, memo on" : "Apache, memo off", apache->Port(), memo});
      auto* gateway = new CGatewayProcess();
      gateways_.push_back(gateway);
      ASSERT_TRUE(gateway->Start(ini_home, docs_, {}, home_ + "/gateway-" + tag + ".log"));
      hosts_.push_back({memo ? "vt4http, memo on" : "vt4http, memo off", gateway->Port(), memo});
    }
  }
  static void TearDownTestSuite() {
    for (auto* g : gateways_) delete g;
    for (auto* a : apaches_) delete a;
    gateways_.clear();
    apaches_.clear();
    hosts_.clear();
    delete service_;
    service_ = nullptr;
  }

  struct Host {
    const char* name;
    uint16_t port;
    bool memo;
  };

  static HttpReply Get(const Host& host, const std::string& url) {
    return vt4::test::Http(host.port, "GET", url);
  }
  static size_t Lines() { return service_->RequestLines().size(); }
  // The service logs a request after it has answered: wait for the line.
  static bool AskedSince(size_t lines) {
    return vt4::test::WaitFor([&] { return Lines() > lines; }, 5000);
  }
  static std::pair<int, int> Size(const std::string& body) {
    return vt4::test::PictureSizeOf(body);
  }
  // The result file of the cache that holds exactly |body|, or empty.
  static std::string CacheFileOf(const std::string& body) {
    for (auto& e : fs::recursive_directory_iterator(home_ + "/Cache"))
      if (e.is_regular_file() && e.path().filename() != "index.dat" && ReadFile(e.path()) == body)
        return e.path().string();
    return std::string();
  }

  static inline CServiceProcess* service_ = nullptr;
  static inline std::vector<CApacheProcess*> apaches_;
  static inline std::vector<CGatewayProcess*> gateways_;
  static inline std::vector<Host> hosts_;
  static inline std::string home_, docs_, original_;
};

TEST_F(ApacheMemo, RememberedResultsOutliveTheServiceUntilTheirFileGoes) {
  // Every host gets the thumbnail; a repeat without the memo asks the service again.
  std::string processed;
  for (const Host& host : hosts_) {
    SCOPED_TRACE(host.name);
    const size_t before = Lines();
    HttpReply r = Get(host, kUrl);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Size(r.body), std::make_pair(100, 75));
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    EXPECT_TRUE(AskedSince(before));
    if (processed.empty()) processed = r.body;
    EXPECT_EQ(r.body, processed) << "one result in the cache for all hosts";
    if (host.memo) continue;
    const size_t again = Lines();
    EXPECT_EQ(Get(host, kUrl).body, processed);
    EXPECT_TRUE(AskedSince(again)) << "memo off: every request reaches the service";
  }
  const std::string file = CacheFileOf(processed);
  ASSERT_FALSE(file.empty());

  // The service stopped: the memo still answers, nothing else does.
  ASSERT_EQ(service_->Stop(), 0);
  for (const Host& host : hosts_) {
    SCOPED_TRACE(host.name);
    HttpReply r = Get(host, kUrl);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, host.memo ? processed : original_);
    EXPECT_EQ(Get(host, "/photos/a.jpg?cmd=thumb&w=90").body, original_) << "never asked";
  }
  // Back up, the result deleted: the memo asks the service, which makes it again, and the new
  // one is remembered.
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  ASSERT_TRUE(fs::remove(file));
  for (const Host& host : hosts_) {
    if (!host.memo) continue;
    SCOPED_TRACE(host.name);
    const size_t before = Lines();
    HttpReply r = Get(host, kUrl);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Size(r.body), std::make_pair(100, 75));
    EXPECT_TRUE(AskedSince(before));
  }
  const std::string remade = CacheFileOf(Get(hosts_.back(), kUrl).body);
  EXPECT_FALSE(remade.empty());
  ASSERT_EQ(service_->Stop(), 0);
  for (const Host& host : hosts_) {
    SCOPED_TRACE(host.name);
    HttpReply r = Get(host, kUrl);
    EXPECT_EQ(r.status, 200);
    if (host.memo)
      EXPECT_EQ(Size(r.body), std::make_pair(100, 75));
    else
      EXPECT_EQ(r.body, original_);
  }
  // A remembered file that goes while the service is away is not served: the file as it is.
  ASSERT_TRUE(fs::remove(remade));
  for (const Host& host : hosts_) EXPECT_EQ(Get(host, kUrl).body, original_) << host.name;
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");

  // vt4http counts its memo's lookups: the memo-on gateway answered three of its seven GETs.
  for (const Host& host : hosts_) {
    if (std::string(host.name).rfind("vt4http", 0) != 0) continue;
    SCOPED_TRACE(host.name);
    const std::string text = Get(host, "/metrics").body;
    EXPECT_NE(text.find(std::string("vt4http_result_memo_lookups_total{result=\"hit\"} ") +
                        (host.memo ? "3" : "0") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find(std::string("vt4http_result_memo_lookups_total{result=\"miss\"} ") +
                        (host.memo ? "4" : "0") + "\n"),
              std::string::npos);
  }
}

}  // namespace
