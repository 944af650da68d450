// The filter driven through its exports, as a web server host drives it: a fake host supplies
// the headers, AllocMem and the physical-path buffer; a small loopback stub plays the service,
// so every answer (a path, a failure code, a cut-short or late reply, nobody at all) can be
// chosen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "isapi/accept_format.h"
#include "isapi/filter.h"
#include "isapi/filter_api.h"
#include "isapi/filter_config.h"
#include "isapi/filter_context.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/net_util.h"

using namespace vt4::isapi;
namespace fs = std::filesystem;

namespace {

// Replaces the whole file and closes it before returning, so a watcher sees a finished write.
// Binary mode keeps the line ends as given.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Plays the service on a loopback port: records each GET and answers as told.
class StubService {
 public:
  // kPath sends a complete path reply and kCode a failure code. kCutShort and kLate build the same
  // reply as kPath, but send just its beginning or send it after a delay.
  enum Mode { kPath, kCode, kCutShort, kLate };

  // The thread starts in the constructor's body, when the members declared after it, such as the
  // mutex, are already built and the port is known.
  StubService() {
    fd_ = vt4::test::ListenLoopback(&port_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket may be closed only after the thread has ended, as Serve still polls it. Serve looks
  // at quit_ between polls, so an idle stub ends within about 50 ms.
  ~StubService() {
    quit_ = true;
    thread_.join();
    close(fd_);
  }

  uint16_t Port() const { return port_; }
  // The answer stays in force for all later requests until the next call.
  void Answer(Mode mode, const std::string& path = std::string(), int32_t code = 0) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = mode;
    path_ = path;
    code_ = code;
  }
  // Returns a copy made under the lock, so a test can go on reading it while the stub records
  // more.
  std::vector<vt4::protocol::GetRequest> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  // Takes one connection at a time: read a request, record it, build the reply for the mode in
  // force, send it, close.
  void Serve() {
    while (!quit_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice quit_ when nobody connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string bytes;
      char chunk[4096];
      // A read may bring just part of a request, so the loop goes on until the message is
      // complete. The size test comes first, so IsRequestComplete sees at least a full header.
      while (bytes.size() < vt4::protocol::kRequestHeaderSize ||
             !vt4::protocol::IsRequestComplete(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size())) {
        ssize_t n = read(c, chunk, sizeof chunk);
        // The other side closed or the read failed. Whether what has arrived counts as a request
        // is left to ReadGetRequest.
        if (n <= 0) break;
        bytes.append(chunk, size_t(n));
      }
      vt4::protocol::GetRequest req;
      // Held until the connection is closed, the delay of kLate included. A request is thus on
      // record before its reply leaves, and a test that calls Answer during a late reply waits
      // instead of changing it.
      std::lock_guard<std::mutex> g(mu_);
      if (vt4::protocol::ReadGetRequest(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size(), &req))
        requests_.push_back(req);
      vt4::protocol::Bytes reply;
      if (mode_ == kCode) {
        reply = vt4::protocol::BuildFailureReply(code_);
      } else {
        vt4::protocol::BuildTextReply(vt4::platform::FromUtf8(path_), &reply);
      }
      size_t count = reply.size();
      // Eight bytes, so that the connection closes before the reply is whole.
      if (mode_ == kCutShort) count = 8;
      // Longer than the one second of CommandTimeout that the fixture writes into the ini.
      if (mode_ == kLate) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (write(c, reply.data(), count) < 0) {
      }
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::mutex mu_;
  // Until a test calls Answer, requests get failure code 102.
  Mode mode_ = kCode;
  std::string path_;
  int32_t code_ = 102;
  std::vector<vt4::protocol::GetRequest> requests_;
};

// One request as a host presents it.
class FakeRequest {
 public:
  // The names are those the filter asks the host for: "method" and "URL" bare, real request
  // headers with their colon. An agent of none leaves the header out, which differs from an empty
  // one.
  FakeRequest(const std::string& method, const std::string& url,
              std::optional<std::string> agent = "TestAgent/1.0") {
    headers_["method"] = method;
    headers_["URL"] = url;
    if (agent) headers_["User-Agent:"] = *agent;
    pfc_.cbSize = sizeof pfc_;
    pfc_.Revision = 1;
    pfc_.ServerContext = this;
    pfc_.pFilterContext = reinterpret_cast<void*>(0x1);  // left over from an earlier request
    // The callbacks are plain function pointers and cannot capture, so they find this object
    // through ServerContext. The memory lives as long as the request, and the blocks stay in place
    // when the vector grows.
    pfc_.AllocMem = [](HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t) -> void* {
      auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
      self->memory_.push_back(std::make_unique<char[]>(size));
      return self->memory_.back().get();
    };
    pfc_.AddResponseHeaders = [](HTTP_FILTER_CONTEXT* pfc, const char* headers, uint32_t) {
      static_cast<FakeRequest*>(pfc->ServerContext)->added_ += headers;
      return true;
    };
  }

  // Another request header ("Accept:"); |value| none removes it.
  void SetHeader(const std::string& name, std::optional<std::string> value) {
    if (value)
      headers_[name] = *value;
    else
      headers_.erase(name);
  }
  // A host that cannot add response headers.
  void WithoutResponseHeaders() { pfc_.AddResponseHeaders = nullptr; }
  // What the filter added to the response's headers.
  const std::string& Added() const { return added_; }

  // Runs the header step. It must come before a mapping step, which finds its information in the
  // context that this step leaves behind.
  uint32_t Headers() {
    HTTP_FILTER_PREPROC_HEADERS h{
        [](HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, uint32_t* size) -> bool {
          auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
          auto it = self->headers_.find(name);
          if (it == self->headers_.end()) return false;
          // The size counts the closing NUL: a value of 255 bytes needs a buffer of 256. If it
          // does not fit, the needed size is reported and the buffer stays untouched.
          if (it->second.size() + 1 > *size) {
            *size = uint32_t(it->second.size() + 1);
            return false;
          }
          memcpy(buffer, it->second.c_str(), it->second.size() + 1);
          return true;
        }};
    return HttpFilterProc(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &h);
  }
  // The mapping step over |physical| in a buffer of |buffer_size| bytes; returns the path after.
  std::string Map(const std::string& physical, uint32_t buffer_size = 4096,
                  uint32_t* status = nullptr) {
    return MapBy(
        [](HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) {
          return HttpFilterProc(pfc, SF_NOTIFY_URL_MAP, map);
        },
        physical, buffer_size, status);
  }
  // The same through one mapping step of a filter of its own.
  using MappingStep = std::function<uint32_t(HTTP_FILTER_CONTEXT*, HTTP_FILTER_URL_MAP*)>;
  std::string MapBy(const MappingStep& step, const std::string& physical,
                    uint32_t buffer_size = 4096, uint32_t* status = nullptr) {
    // The buffer has just the size under test, and snprintf cuts a longer path to fit. The step
    // may overwrite the buffer in place, so the returned text is the new path or the old one.
    std::vector<char> buffer(buffer_size);
    snprintf(buffer.data(), buffer.size(), "%s", physical.c_str());
    HTTP_FILTER_URL_MAP map{"/", buffer.data(), buffer_size};
    uint32_t s = step(&pfc_, &map);
    if (status) *status = s;
    return buffer.data();
  }
  // Null means that the header step did not mark the request. As the constructor plants a stale
  // pointer, the step has to clear it itself for this to be null.
  const FilterContext* Context() const {
    return static_cast<const FilterContext*>(pfc_.pFilterContext);
  }

 private:
  std::map<std::string, std::string> headers_;
  std::vector<std::unique_ptr<char[]>> memory_;
  std::string added_;
  HTTP_FILTER_CONTEXT pfc_{};
};

class Filter : public ::testing::Test {
 protected:
  // Makes a home with both cache folders and a web folder. The exported entry points take no
  // folder, so the home is handed over in the environment, which must be set before the filter is
  // loaded.
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/vt4isapiXXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/Cache/cache0000");
    fs::create_directories(home_ + "/Cache/nocache");
    fs::create_directories(home_ + "/www");
    photo_ = home_ + "/www/a.jpg";
    setenv("VINTOR4_HOME", home_.c_str(), 1);
  }
  // The filter is ended before its home is removed. A test that ends it itself clears started_,
  // which keeps it from being ended twice.
  void TearDown() override {
    if (started_) TerminateFilter(0);
    unsetenv("VINTOR4_HOME");
    fs::remove_all(home_);
  }
  // Writes the ini (Port of the stub first) and loads the filter.
  void Start(const std::string& extra = std::string()) {
    // The extra text lands inside [ImageProcessing], so bare keys belong to that section, and a
    // test that wants another one starts with its heading. The timeout of one second keeps the
    // late-reply case short.
    WriteText(home_ + "/vintor4.ini", "[Server]\r\nPort=" + std::to_string(stub_.Port()) +
                                          "\r\n[ImageProcessing]\r\nCommandTimeout=1\r\n" + extra);
    HTTP_FILTER_VERSION v{};
    // A failed assertion leaves just this function, so callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(GetFilterVersion(&v));
    started_ = true;
  }
  // Gives a path in the result cache without creating the file; tests that depend on the file
  // write it themselves.
  std::string Cached(const std::string& name = "r.jpg") const {
    return home_ + "/Cache/cache0000/" + name;
  }
  // Header and mapping step of one GET; the physical path afterwards.
  std::string Serve(const std::string& url, const std::string& physical) {
    // Uses the default user agent and sends no Accept header.
    FakeRequest r("GET", url);
    r.Headers();
    return r.Map(physical);
  }

  StubService stub_;
  std::string home_, photo_;
  bool started_ = false;
};

TEST_F(Filter, VersionRecordNamesTheFilterAndItsNotifications) {
  HTTP_FILTER_VERSION v{};
  ASSERT_TRUE(GetFilterVersion(&v));
  started_ = true;
  EXPECT_EQ(v.dwFilterVersion, 0x10000u);
  EXPECT_STREQ(v.lpszFilterDesc, "ISAPI filter for Vintor4");
  EXPECT_EQ(v.dwFlags, SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_URL_MAP);
  FakeRequest r("GET", "/a.jpg?x=1");
  // A missing context, or a notification the filter did not register for, is passed on. The second
  // call hands over an int in place of a context, so it also relies on the filter not looking
  // inside.
  EXPECT_EQ(HttpFilterProc(nullptr, SF_NOTIFY_URL_MAP, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  int other = 0;
  EXPECT_EQ(HttpFilterProc(reinterpret_cast<HTTP_FILTER_CONTEXT*>(&other), 0x2, &other),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
}

// Which requests the header step marks for processing, with the default extension list.
TEST_F(Filter, HeaderStepMethodUrlAndExtensionRules) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The extension is looked up as a piece of the whole list text "jpg,jpeg,png,gif,bmp", which is
  // why "jp" and even "g,pn" pass. The long URLs mark the limit: 1 + 2036 + 10 characters make
  // 2047 and are processed, one more is not.
  struct Case {
    const char* method;
    std::string url;
    bool processed;
    const char* query;
  } cases[] = {
      {"GET", "/a/b.jpg?cmd=thumb&w=100", true, "cmd=thumb&w=100"},
      {"GET", "/a/b.JPG?cmd=thumb", true, "cmd=thumb"},  // lower-cased first
      {"GET", "/a/b.JPG?", true, ""},
      {"GET", "/a/b.jpg", false, nullptr},
      {"GET", "/a/b.tiff?x=1", false, nullptr},
      {"GET", "/a/b.?x=1", true, "x=1"},          // the empty extension passes the substring test
      {"GET", "/a/b.jpeg5?x=1", false, nullptr},  // no "." in the five characters before "?"
      {"GET", "/a/b.jp?x=1", true, "x=1"},        // part of "jpg"
      {"GET", "/a/b.txt?x=1", false, nullptr},
      {"GET", "/a/b.peg?x=1", true, "x=1"},
      {"GET", "/a/b.g,pn?x=1", true, "x=1"},  // across the comma: still a substring
      {"GET", "?/b.jpg?x=1", true, "x=1"},    // a "?" as the first character is skipped
      {"GET", "?", false, nullptr},
      {"GET", "/a/b.jpg?x=%00&y=\x01", true, "x=%00&y=\x01"},  // kept as sent
      {"GETX", "/a/b.jpg?x=1", true, "x=1"},  // only the first three characters count
      {"get", "/a/b.jpg?x=1", false, nullptr},
      {"POST", "/a/b.jpg?x=1", false, nullptr},
      {"HEAD", "/a/b.jpg?x=1", false, nullptr},
      {"", "/a/b.jpg?x=1", false, nullptr},
      {"GETXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "/a/b.jpg?x=1", false, nullptr},   // over 31 bytes
      {"GET", "/" + std::string(2046 - 10, 'p') + "/b.jpg?x=1", true, "x=1"},     // 2047 bytes
      {"GET", "/" + std::string(2047 - 10, 'p') + "/b.jpg?x=1", false, nullptr},  // 2048
      {"GET", "/" + std::string(3990, 'p') + "/b.jpg?x=1", false, nullptr},
  };
  for (const auto& c : cases) {
    // The trace shows at most 60 characters of the URL, with the full length beside it.
    SCOPED_TRACE(std::string(c.method) + " " + c.url.substr(0, 60) + " (" +
                 std::to_string(c.url.size()) + " bytes)");
    FakeRequest r(c.method, c.url);
    EXPECT_EQ(r.Headers(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    // Having a context at all is the mark for processing. The assertion also protects the reads
    // below from a null pointer.
    ASSERT_EQ(r.Context() != nullptr, c.processed);
    if (!c.processed) continue;
    EXPECT_EQ(r.Context()->marker, 1);
    EXPECT_STREQ(r.Context()->query, c.query);
    EXPECT_STREQ(r.Context()->user_agent, "TestAgent/1.0");
  }
}

TEST_F(Filter, UserAgentIsKeptUpTo255BytesElseSentEmpty) {
  ASSERT_NO_FATAL_FAILURE(Start());
  stub_.Answer(StubService::kPath, Cached());
  // With its closing NUL an agent of 255 bytes needs 256; from 256 bytes on, the service gets an
  // empty agent and not a shortened one.
  struct Case {
    std::optional<std::string> agent;
    std::string sent;
  } cases[] = {{std::string(255, 'a'), std::string(255, 'a')},
               {std::string(256, 'a'), ""},
               {std::string(300, 'a'), ""},
               {std::nullopt, ""}};
  for (const auto& c : cases) {
    FakeRequest r("GET", "/a.jpg?cmd=gray", c.agent);
    r.Headers();
    ASSERT_NE(r.Context(), nullptr);
    EXPECT_EQ(r.Map(photo_), Cached());
    // Requests are kept in order of arrival, so the last is the one just made.
    auto reqs = stub_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(vt4::platform::ToUtf8(reqs.back().agent), c.sent);
    EXPECT_EQ(vt4::platform::ToUtf8(reqs.back().query), "cmd=gray");
    // The service is asked about the physical path from the mapping step, not about the URL.
    EXPECT_EQ(vt4::platform::ToUtf8(reqs.back().path), photo_);
  }
}

TEST_F(Filter, ExtensionListFromTheIni) {
  // The setting replaces the default list and does not add to it, so jpg is no longer processed.
  ASSERT_NO_FATAL_FAILURE(Start("ImageProcessSource=png\r\n"));
  for (auto [url, processed] : std::vector<std::pair<std::string, bool>>{
           {"/a.png?x=1", true}, {"/a.pn?x=1", true}, {"/a.jpg?x=1", false}}) {
    FakeRequest r("GET", url);
    r.Headers();
    EXPECT_EQ(r.Context() != nullptr, processed) << url;
  }
}

// What the mapping step puts in place of the physical path, for each answer of the service.
TEST_F(Filter, MappingStepTakesOnlyResultCachePaths) {
  // Opens [Server] a second time to add CachePath. The port from the first [Server] part must stay
  // in force, or the stub would not be reached.
  ASSERT_NO_FATAL_FAILURE(Start("[Server]\r\nCachePath=/srv/elsewhere/\r\n"));
  const std::string nocache = home_ + "/Cache/nocache/n.jpg";
  struct Case {
    const char* what;
    StubService::Mode mode;
    std::string reply;
    int32_t code;
    // The physical path after the mapping step. Where it is photo_, the reply was turned down and
    // the host serves the original file.
    std::string expected;
  } cases[] = {
      {"cache result", StubService::kPath, Cached(), 0, Cached()},
      {"no-cache result", StubService::kPath, nocache, 0, nocache},
      {"CachePath result", StubService::kPath, "/srv/elsewhere/cache0001/x.png", 0,
       "/srv/elsewhere/cache0001/x.png"},
      {"outside the cache", StubService::kPath, "/etc/passwd", 0, photo_},
      {"walks out with ..", StubService::kPath, home_ + "/Cache/../vintor4.ini", 0, photo_},
      {"the cache folder itself", StubService::kPath, home_ + "/Cache", 0, photo_},
      {"prefix of another folder", StubService::kPath, home_ + "/CacheX/a.jpg", 0, photo_},
      {"relative", StubService::kPath, "Cache/cache0000/r.jpg", 0, photo_},
      {"empty body", StubService::kPath, "", 0, photo_},
      {"failure code", StubService::kCode, "", 102, photo_},
      {"cut short", StubService::kCutShort, Cached(), 0, photo_},
      {"later than CommandTimeout", StubService::kLate, Cached(), 0, photo_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stub_.Answer(c.mode, c.reply, c.code);
    // None of the result files exist here, so with the memo off a path is accepted by its text
    // alone.
    EXPECT_EQ(Serve("/a.jpg?cmd=thumb&w=10", photo_), c.expected);
  }
  stub_.Answer(StubService::kPath, Cached());
  FakeRequest r("GET", "/a.jpg?cmd=thumb");
  r.Headers();
  // A buffer as long as the path has no room for the closing NUL, so the original path stays. One
  // byte more is enough, and the same request can be mapped again.
  EXPECT_EQ(r.Map(photo_, uint32_t(Cached().size())), photo_) << "does not fit the buffer";
  EXPECT_EQ(r.Map(photo_, uint32_t(Cached().size() + 1)), Cached());
}

TEST_F(Filter, DefaultCommandFolders) {
  const std::string gallery = home_ + "/www/Gallery/";
  // The folder is written here in another letter case than in the physical paths, and still
  // matches.
  ASSERT_NO_FATAL_FAILURE(
      Start("[DefaultCommand]\r\nCommand0=" + home_ + "/WWW/gallery;cmd=thumb&w=50\r\n"));
  stub_.Answer(StubService::kPath, Cached());
  // The folder matches in any letter case, but the extension does not: PHOTO.JPG is not sent to
  // the service. Requests that are not sent come back as handled with their path unchanged, the
  // others as ready for the next filter.
  struct Case {
    std::string physical;
    uint32_t status;
    std::string expected;
    bool asked;
  } cases[] = {
      {gallery + "photo.jpg", SF_STATUS_REQ_NEXT_NOTIFICATION, Cached(), true},
      {gallery + "photo.", SF_STATUS_REQ_NEXT_NOTIFICATION, Cached(), true},
      {gallery + "PHOTO.JPG", SF_STATUS_REQ_HANDLED_NOTIFICATION, gallery + "PHOTO.JPG", false},
      {gallery + "notes", SF_STATUS_REQ_HANDLED_NOTIFICATION, gallery + "notes", false},
      {home_ + "/www/other/photo.jpg", SF_STATUS_REQ_HANDLED_NOTIFICATION,
       home_ + "/www/other/photo.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical);
    size_t before = stub_.Requests().size();
    // The URL has no query, so the header step leaves the request unmarked and the folder alone
    // decides.
    FakeRequest r("GET", "/x");
    r.Headers();
    uint32_t status = 0;
    EXPECT_EQ(r.Map(c.physical, 4096, &status), c.expected);
    EXPECT_EQ(status, c.status);
    auto reqs = stub_.Requests();
    // Comparing with the count from before shows both that the service was asked once and that it
    // was left alone.
    ASSERT_EQ(reqs.size(), before + (c.asked ? 1 : 0));
    if (!c.asked) continue;
    EXPECT_EQ(vt4::platform::ToUtf8(reqs.back().path), c.physical);
    // Only the path is sent. The command from the ini is not passed along, nor is the agent,
    // although the request has one.
    EXPECT_TRUE(reqs.back().query.empty());
    EXPECT_TRUE(reqs.back().agent.empty());
  }
  // A failure code serves the file as it is; no service at all makes it missing.
  stub_.Answer(StubService::kCode, "", 101);
  EXPECT_EQ(Serve("/x", gallery + "photo.jpg"), gallery + "photo.jpg");
  // A reply that breaks off counts as no service here. A request with a query gets the original
  // file in the same situation.
  stub_.Answer(StubService::kCutShort, Cached());
  EXPECT_EQ(Serve("/x", gallery + "photo.jpg"), kNotFoundPath);
}

TEST_F(Filter, ServiceAwayServesQueriesUnprocessedAndDefaultCommandFilesAsMissing) {
  // The socket is bound but does not listen, so connections are refused, and holding it open keeps
  // other programs off the port. Binding to port 0 lets the kernel choose, and getsockname tells
  // which one it took.
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Written by hand because Start would put in the port of the running stub.
  WriteText(home_ + "/vintor4.ini", "[Server]\r\nPort=" + std::to_string(ntohs(a.sin_port)) +
                                        "\r\n[DefaultCommand]\r\nCommand0=/www/g/\r\n");
  HTTP_FILTER_VERSION v{};
  ASSERT_TRUE(GetFilterVersion(&v));
  started_ = true;
  EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), photo_);
  EXPECT_EQ(Serve("/g/a.jpg", "/www/g/a.jpg"), kNotFoundPath);
  FakeRequest r("GET", "/g/a.jpg");
  r.Headers();
  // The path has 12 characters and fills the 13 bytes with its NUL. The longer not-found path has
  // no room, so the buffer keeps what it held.
  EXPECT_EQ(r.Map("/www/g/a.jpg", 13), "/www/g/a.jpg") << "the not-found path does not fit";
  close(fd);
}

TEST(AcceptFormat, NamedFormatsWithTheirQualitiesDecide) {
  using F = AcceptedFormat;
  // The higher quality wins and a tie goes to AVIF, whatever the order in the header: with q=0.4
  // for AVIF and q=0.9 for WebP the answer is WebP. Wildcards name no format. A quality of 0
  // refuses a format, and one that cannot be read, such as 1.5, abc or 0.1234, drops it too.
  struct Case {
    const char* accept;
    F expected;
  } cases[] = {
      {"image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", F::kAvif},
      {"image/webp,image/avif,image/jxl,video/*;q=0.8,image/png,*/*;q=0.5", F::kAvif},
      {"image/webp,*/*", F::kWebp},
      {"image/png,image/svg+xml,image/*;q=0.8,video/*;q=0.8,*/*;q=0.5", F::kNone},
      {"*/*", F::kNone},
      {"image/*", F::kNone},
      {"", F::kNone},
      {"IMAGE/AVIF", F::kAvif},
      {" image/webp ; q=0.5 , text/html", F::kWebp},
      {"image/avif;q=0,image/webp", F::kWebp},
      {"image/avif;Q=0.000,image/webp;q=0.", F::kNone},
      {"image/avif;q=0.4,image/webp;q=0.9", F::kWebp},
      {"image/avif;q=0.9,image/webp;q=0.9", F::kAvif},
      {"image/avif;q=0.001", F::kAvif},
      {"image/avif;level=1", F::kAvif},
      {"image/avif;q=abc,image/webp;q=1.5", F::kNone},
      {"image/avif;q=0.1234", F::kNone},
      {"image/avifx,ximage/webp,image/avif+xml", F::kNone},
      {",,;;=,image/webp;=;q", F::kWebp},
  };
  for (const auto& c : cases) EXPECT_EQ(PreferredFormat(c.accept), c.expected) << c.accept;
}

// With ImageTargetByAccept the filter adds the browser's format to the command it sends, unless
// the URL names one, and tells the host that the answer varies with Accept.
TEST_F(Filter, AcceptHeaderAddsTheFormatWhenTheSettingIsOn) {
  const std::string gallery = home_ + "/www/g/";
  const char* both = "image/avif,image/webp,*/*";
  // The added format is joined with "&" only if there is a query: "cmd=gray" becomes
  // "cmd=gray&format=webp", an empty query just "format=avif". For a default folder the format
  // goes alone, without the ini's command, and in the last case the query x=1 is left out since
  // the header step did not mark that URL.
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> accept;
    std::string physical;
    std::string query;  // as the service gets it
    bool vary;
  } cases[] = {
      {"AVIF and WebP", "/a.jpg?cmd=thumb&w=10", both, photo_, "cmd=thumb&w=10&format=avif", true},
      {"WebP only", "/a.jpg?cmd=thumb&w=10", "image/webp,*/*", photo_, "cmd=thumb&w=10&format=webp",
       true},
      {"neither", "/a.jpg?cmd=thumb&w=10", "image/png,*/*;q=0.8", photo_, "cmd=thumb&w=10", true},
      {"no Accept", "/a.jpg?cmd=thumb&w=10", std::nullopt, photo_, "cmd=thumb&w=10", true},
      {"AVIF refused", "/a.jpg?cmd=gray", "image/avif;q=0,image/webp", photo_,
       "cmd=gray&format=webp", true},
      {"URL names a format", "/a.jpg?cmd=thumb&format=png", both, photo_, "cmd=thumb&format=png",
       false},
      {"named in upper case", "/a.jpg?FORMAT=jpg&cmd=gray", both, photo_, "FORMAT=jpg&cmd=gray",
       false},
      {"empty query", "/a.jpg?", both, photo_, "format=avif", true},
      {"default folder", "/g/b.jpg", "image/webp", gallery + "b.jpg", "format=webp", true},
      {"default folder, neither", "/g/b.jpg", "*/*", gallery + "b.jpg", "", true},
      {"default folder, query of another extension", "/g/b.jpg.txt?x=1", both, gallery + "b.jpg",
       "format=avif", true},
  };
  // The first key belongs to [ImageProcessing], which Start has left open; the heading after it
  // begins the folder list.
  ASSERT_NO_FATAL_FAILURE(Start("ImageTargetByAccept=1\r\n[DefaultCommand]\r\nCommand0=" + gallery +
                                ";cmd=thumb&w=50\r\n"));
  stub_.Answer(StubService::kPath, Cached());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r("GET", c.url);
    r.SetHeader("Accept:", c.accept);
    r.Headers();
    EXPECT_EQ(r.Map(c.physical), Cached());
    ASSERT_FALSE(stub_.Requests().empty());
    EXPECT_EQ(vt4::platform::ToUtf8(stub_.Requests().back().query), c.query);
    // The answer varies even when no format was added, because another browser's Accept header
    // could have led to another result. It does not when the URL names the format, as the header
    // then has no influence.
    EXPECT_EQ(r.Added(), c.vary ? "Vary: Accept\r\n" : "");
  }

  // The file served as it is, whatever the reason, does not vary; nor does a host without the
  // callback break anything.
  struct Failure {
    const char* what;
    StubService::Mode mode;
    std::string reply;
    int32_t code;
  } failures[] = {{"failure code", StubService::kCode, "", 101},
                  {"cut short", StubService::kCutShort, Cached(), 0},
                  {"outside the cache", StubService::kPath, "/etc/passwd", 0}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    stub_.Answer(f.mode, f.reply, f.code);
    // Same URL and Accept header for each failure. In all three the original file is served, which
    // is the same for every browser.
    FakeRequest r("GET", "/a.jpg?cmd=gray");
    r.SetHeader("Accept:", both);
    r.Headers();
    EXPECT_EQ(r.Map(photo_), photo_);
    EXPECT_EQ(r.Added(), "");
  }
  stub_.Answer(StubService::kPath, Cached());
  FakeRequest bare("GET", "/a.jpg?cmd=gray");
  bare.SetHeader("Accept:", both);
  // Without the callback the filter cannot announce Vary, but must still put the result path in
  // place.
  bare.WithoutResponseHeaders();
  bare.Headers();
  EXPECT_EQ(bare.Map(photo_), Cached());
}

// Off by default: the command goes as the browser sent it and nothing varies.
TEST_F(Filter, AcceptHeaderIsIgnoredWithTheSettingOff) {
  const std::string gallery = home_ + "/www/g/";
  // Leaving the key out and setting it to 0 must behave alike.
  for (const std::string setting : {"", "ImageTargetByAccept=0\r\n"}) {
    SCOPED_TRACE(setting);
    ASSERT_NO_FATAL_FAILURE(
        Start(setting + "[DefaultCommand]\r\nCommand0=" + gallery + ";cmd=thumb\r\n"));
    stub_.Answer(StubService::kPath, Cached());
    // The second request is for a default folder, whose query stays empty even though the browser
    // accepts both formats.
    for (const auto& [url, physical, query] :
         {std::tuple<std::string, std::string, std::string>{"/a.jpg?cmd=gray", photo_, "cmd=gray"},
          {"/g/b.jpg", gallery + "b.jpg", ""}}) {
      FakeRequest r("GET", url);
      r.SetHeader("Accept:", "image/avif,image/webp,*/*");
      r.Headers();
      EXPECT_EQ(r.Map(physical), Cached());
      EXPECT_EQ(vt4::platform::ToUtf8(stub_.Requests().back().query), query);
      EXPECT_EQ(r.Added(), "");
    }
    // The next round starts the filter again with another ini, so this one is ended here and the
    // flag cleared for TearDown.
    TerminateFilter(0);
    started_ = false;
  }
}

// With ResultMemoSeconds the filter answers a repeated request itself, but only the very same
// request, for the same source and result files, under the same settings. Each case primes a
// fresh filter with one request, makes one change and sends a second request.
TEST_F(Filter, ResultMemoAnswersOnlyTheSameRequestForUnchangedFiles) {
  const std::string memo_on = "ResultMemoSeconds=60\r\nImageTargetByAccept=1\r\n";
  const std::string url = "/a.jpg?cmd=thumb&w=10";
  struct Case {
    const char* what;
    std::string ini;
    std::function<void()> change;
    std::string url;
    std::string agent;
    std::optional<std::string> accept;
    bool asked;  // the second request reached the service
  } cases[] = {
      {"same request", memo_on, [] {}, url, "TestAgent/1.0", std::nullopt, false},
      {"other query", memo_on, [] {}, url + "0", "TestAgent/1.0", std::nullopt, true},
      {"other user agent", memo_on, [] {}, url, "OtherAgent/2.0", std::nullopt, true},
      {"other format wish", memo_on, [] {}, url, "TestAgent/1.0", "image/webp", true},
      {"an Accept that wishes nothing: the same request", memo_on, [] {}, url, "TestAgent/1.0",
       "image/png,*/*", false},
      {"source touched", memo_on,
       [this] {
         fs::last_write_time(photo_, fs::last_write_time(photo_) + std::chrono::seconds(1));
       },
       url, "TestAgent/1.0", std::nullopt, true},
      {"result deleted", memo_on, [this] { fs::remove(Cached()); }, url, "TestAgent/1.0",
       std::nullopt, true},
      {"memo off (the default)", "ImageTargetByAccept=1\r\n", [] {}, url, "TestAgent/1.0",
       std::nullopt, true},
      {"ResultMemoEntries=0", memo_on + "ResultMemoEntries=0\r\n", [] {}, url, "TestAgent/1.0",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written anew, so a touched or deleted file from one case does not affect the
    // next.
    WriteText(photo_, "source");
    WriteText(Cached(), "result");
    ASSERT_NO_FATAL_FAILURE(Start(c.ini));
    stub_.Answer(StubService::kPath, Cached());
    // Primes the memo, if there is one. The count is taken afterwards, so it covers the second
    // request alone.
    EXPECT_EQ(Serve(url, photo_), Cached());
    const size_t before = stub_.Requests().size();
    c.change();
    // The stub just names the path and makes no file. As the file is back before the second
    // request, the memo has to notice that it was replaced, not merely that it is gone.
    if (!fs::exists(Cached())) WriteText(Cached(), "result");  // the service makes it again
    // Add "0" to the URL and w=10 becomes w=100, another command that needs its own result.
    FakeRequest r("GET", c.url, c.agent);
    r.SetHeader("Accept:", c.accept);
    r.Headers();
    EXPECT_EQ(r.Map(photo_), Cached());
    EXPECT_EQ(stub_.Requests().size(), before + (c.asked ? 1 : 0));
    EXPECT_EQ(r.Added(), "Vary: Accept\r\n") << "a memo answer varies as the service's does";
    // A fresh filter for each case, so no remembered answer carries over.
    TerminateFilter(0);
    started_ = false;
  }
}

// A host that must not wait splits the mapping step: MemoStep answers from the memo or says the
// service is needed, without asking it; ServiceStep asks and remembers.
TEST_F(Filter, MemoStepNeverAsksTheServiceAndServiceStepFinishesTheRequest) {
  WriteText(photo_, "source");
  WriteText(Cached(), "result");
  ASSERT_NO_FATAL_FAILURE(Start("ResultMemoSeconds=60\r\n"));
  stub_.Answer(StubService::kPath, Cached());
  // A filter object of its own, which reads the ini that Start has written. The header steps below
  // still go through the exports, and the request's context carries their findings to this
  // object's mapping steps.
  CVintorFilter filter;
  filter.Start(home_);
  bool needs_service = false;
  // Adapts MemoStep to the shape that MapBy calls, with the extra result going to needs_service.
  const FakeRequest::MappingStep memo = [&](HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) {
    return filter.MemoStep(pfc, map, &needs_service);
  };
  const FakeRequest::MappingStep service = [&](HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) {
    return filter.ServiceStep(pfc, map);
  };
  const std::string url = "/a.jpg?cmd=thumb&w=10";
  struct Case {
    const char* what;
    const char* url;
    bool needs_service;
    std::string path;  // after MemoStep
  } cases[] = {
      {"not remembered yet", url.c_str(), true, photo_},
      {"no query: nothing to ask", "/a.jpg", false, photo_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r("GET", c.url);
    r.Headers();
    // Set to the opposite of the expected value, so the check fails if MemoStep leaves it alone.
    needs_service = !c.needs_service;
    EXPECT_EQ(r.MapBy(memo, photo_), c.path);
    EXPECT_EQ(needs_service, c.needs_service);
  }
  // Both cases ran without a request to the service, even the one that needs it.
  EXPECT_TRUE(stub_.Requests().empty());

  // Goes straight to ServiceStep, as a host would after MemoStep has reported a miss. This fills
  // the memo for the request that follows.
  FakeRequest miss("GET", url);
  miss.Headers();
  EXPECT_EQ(miss.MapBy(service, photo_), Cached());
  EXPECT_EQ(stub_.Requests().size(), 1u);
  FakeRequest hit("GET", url);
  hit.Headers();
  EXPECT_EQ(hit.MapBy(memo, photo_), Cached());
  EXPECT_FALSE(needs_service);
  EXPECT_EQ(stub_.Requests().size(), 1u);
  EXPECT_EQ(filter.MemoCounts().hits, 1u);
  // The one miss comes from the first case of the table. The request without a query is not
  // counted, as there was nothing to look up.
  EXPECT_EQ(filter.MemoCounts().misses, 1u) << "a miss is counted once, by MemoStep";
}

// Answers that may not be remembered are asked for again every time.
TEST_F(Filter, ResultMemoKeepsNoFailureAndNoNoCacheResult) {
  WriteText(photo_, "source");
  const std::string nocache = home_ + "/Cache/nocache/n.jpg";
  WriteText(nocache, "result");
  WriteText(Cached(), "result");
  ASSERT_NO_FATAL_FAILURE(Start("ResultMemoSeconds=60\r\n"));
  // The second case names the source picture itself, an existing file but not in a result folder.
  // The third is a valid answer that is delivered, yet still not kept.
  struct Case {
    const char* what;
    StubService::Mode mode;
    std::string reply;
    int32_t code;
    std::string expected;
  } cases[] = {
      {"failure code", StubService::kCode, "", 101, photo_},
      {"outside the cache", StubService::kPath, home_ + "/www/a.jpg", 0, photo_},
      {"no-cache result", StubService::kPath, nocache, 0, nocache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stub_.Answer(c.mode, c.reply, c.code);
    const size_t before = stub_.Requests().size();
    EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), c.expected);
    EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), c.expected);
    // Each of the two identical requests must have reached the service; a remembered answer would
    // leave the difference at 1.
    EXPECT_EQ(stub_.Requests().size(), before + 2);
  }
  // A missing source is the service's to answer.
  stub_.Answer(StubService::kPath, Cached());
  const size_t before = stub_.Requests().size();
  // This source file is never created, so there is no file state that a remembered answer could be
  // checked against, and both requests are passed on.
  EXPECT_EQ(Serve("/b.jpg?cmd=gray", home_ + "/www/b.jpg"), Cached());
  EXPECT_EQ(Serve("/b.jpg?cmd=gray", home_ + "/www/b.jpg"), Cached());
  EXPECT_EQ(stub_.Requests().size(), before + 2);
}

// Any write of the ini drops the memo: the next request reaches the service again.
TEST_F(Filter, ResultMemoIsDroppedWhenTheIniIsWritten) {
  WriteText(photo_, "source");
  WriteText(Cached(), "result");
  ASSERT_NO_FATAL_FAILURE(Start("ResultMemoSeconds=60\r\n"));
  stub_.Answer(StubService::kPath, Cached());
  EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), Cached());
  const size_t primed = stub_.Requests().size();
  EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), Cached());
  // Makes sure that the memo worked before the ini changes. Otherwise the loop below would end at
  // once and prove nothing.
  ASSERT_EQ(stub_.Requests().size(), primed) << "answered from the memo";
  // Another size as well: two writes within one tick of the file clock share their time.
  WriteText(home_ + "/vintor4.ini", "[Server]\r\nPort=" + std::to_string(stub_.Port()) +
                                        "\r\n[ImageProcessing]\r\nCommandTimeout=2\r\n"
                                        "ResultMemoSeconds=60\r\n; edited\r\n");
  // The reload happens in the background, so the request is repeated every 20 ms for up to 250
  // rounds, about 5 seconds. Until the reload the memo answers, afterwards the stub, and both give
  // the same path.
  bool asked = false;
  for (int i = 0; i < 250 && !asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Serve("/a.jpg?cmd=gray", photo_), Cached());
    asked = stub_.Requests().size() > primed;
  }
  EXPECT_TRUE(asked) << "the memo outlived a reload";
}

TEST(FilterConfig, ReadsKeysWithDefaultsAndTheDefaultCommandList) {
  // Section and key names are read in any letter case. Folders are kept in upper case and without
  // the command after ";". The numbered list stops at the first gap, so Command2 without Command1
  // is ignored. The port keeps its low 16 bits: 65537 - 65536 = 1.
  struct Case {
    const char* what;
    std::string ini;
    uint16_t port;
    std::string extensions;
    int32_t timeout;
    std::vector<std::u16string> folders;
  } cases[] = {
      {"missing", "", 19985, "jpg,jpeg,png,gif,bmp", 10, {}},
      {"garbage",
       "\x01\xff\xfe garbage [[[ =\n==\r\n[Server\nPort",
       19985,
       "jpg,jpeg,png,gif,bmp",
       10,
       {}},
      {"set",
       "[server]\nport=8000\n[imageprocessing]\nimageprocesssource=png\ncommandtimeout=3\n",
       8000,
       "png",
       3,
       {}},
      {"port in 16 bits", "[Server]\nPort=65537\n", 1, "jpg,jpeg,png,gif,bmp", 10, {}},
      {"list",
       "[DefaultCommand]\nCommand0=D:\\Web\\Gallery;cmd=thumb&w=200\nCommand1=/srv/x\n",
       19985,
       "jpg,jpeg,png,gif,bmp",
       10,
       {u"D:\\WEB\\GALLERY", u"/SRV/X"}},
      {"gap ends the list",
       "[DefaultCommand]\nCommand0=/a\nCommand2=/b\n",
       19985,
       "jpg,jpeg,png,gif,bmp",
       10,
       {u"/A"}},
      {"no entry 0", "[DefaultCommand]\nCommand1=/b\n", 19985, "jpg,jpeg,png,gif,bmp", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parse works on the text and the home path it is given, so these cases need no files.
    CFilterSettings s = CFilterConfig::Parse(c.ini, "/home/v");
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.extensions, c.extensions);
    EXPECT_EQ(s.command_timeout, c.timeout);
    EXPECT_EQ(s.default_folders, c.folders);
  }
  CFilterSettings s;
  s.default_folders = {u"D:\\WEB\\GALLERY"};
  // The stored folder is in upper case and the path in lower case, so this match relies on letter
  // case being ignored.
  EXPECT_TRUE(CFilterConfig::IsDefaultCommandPath(s, u"d:\\web\\gallery\\a.jpg"));
  EXPECT_FALSE(CFilterConfig::IsDefaultCommandPath(s, u"d:\\web\\other\\a.jpg"));
  // With an empty list no path is in a default folder.
  EXPECT_FALSE(CFilterConfig::IsDefaultCommandPath(CFilterSettings{}, u"/a.jpg"));
  // A relative CachePath is taken from the home, as the service takes it.
  s = CFilterConfig::Parse("[Server]\nCachePath=results/\n", "/home/v");
  EXPECT_TRUE(CFilterConfig::IsResultPath(s, "/home/v/results/cache0000/a.jpg"));
  // Setting CachePath adds a result folder; the Cache folder of the home stays valid.
  EXPECT_TRUE(CFilterConfig::IsResultPath(s, "/home/v/Cache/nocache/a.jpg"));
  // Paths with "." or an empty part are refused, not tidied up, even though they would lead into
  // the result folder.
  EXPECT_FALSE(CFilterConfig::IsResultPath(s, "/home/v/results/./a.jpg"));
  EXPECT_FALSE(CFilterConfig::IsResultPath(s, "/home/v/results//a.jpg"));
  EXPECT_FALSE(CFilterConfig::IsResultPath(s, "/home/v/vintor4.ini"));
}

TEST(FilterConfig, ResultMemoSettingsAreBounded) {
  // Numbers out of range are pulled to the nearest limit: negative ones to 0, large ones to 366
  // days (31,622,400 seconds) and to 1,048,576 entries. A word in place of the number gives the
  // default, which for the seconds is 0, so the memo stays off.
  struct Case {
    const char* ini;
    int32_t seconds, entries;
  } cases[] = {
      {"", 0, 4096},
      {"[ImageProcessing]\nResultMemoSeconds=30\nResultMemoEntries=10\n", 30, 10},
      {"[ImageProcessing]\nResultMemoSeconds=-5\nResultMemoEntries=-1\n", 0, 0},
      {"[ImageProcessing]\nResultMemoSeconds=999999999\nResultMemoEntries=999999999\n",
       366 * 24 * 3600, 1 << 20},
      {"[ImageProcessing]\nResultMemoSeconds=soon\n", 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    CFilterSettings s = CFilterConfig::Parse(c.ini, "/home/v");
    EXPECT_EQ(s.result_memo_seconds, c.seconds);
    EXPECT_EQ(s.result_memo_entries, c.entries);
  }
  // The no-cache folder of the home, and "nocache" below a CachePath naming the service's cache.
  CFilterSettings s = CFilterConfig::Parse("[Server]\nCachePath=/srv/v/Cache\n", "/home/front");
  EXPECT_TRUE(CFilterConfig::IsNoCachePath(s, "/home/front/Cache/nocache/a.jpg"));
  EXPECT_TRUE(CFilterConfig::IsNoCachePath(s, "/srv/v/Cache/nocache/a.jpg"));
  // Ordinary cache folders are not affected, so their results may be remembered.
  EXPECT_FALSE(CFilterConfig::IsNoCachePath(s, "/srv/v/Cache/cache0001/a.jpg"));
}

// The watcher re-reads the ini when it is written and only then.
TEST(FilterWatcher, IniWritesReloadOtherFilesDoNot) {
  char tmpl[] = "/tmp/vt4isapiwXXXXXX";
  std::string home = mkdtemp(tmpl);
  WriteText(home + "/vintor4.ini", "[Server]\nPort=1000\n");
  CVintorFilter filter;
  filter.Start(home);
  // Kept so that the settings can be compared with it after a write that must not reload them.
  auto first = filter.Config().Settings();
  EXPECT_EQ(first->port, 1000);
  // Tries every 20 ms for at most about 5 seconds and returns the condition's final state, so a
  // quick reload does not cost the full wait.
  auto wait_for = [&](auto done) {
    for (int i = 0; i < 250 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  WriteText(home + "/other.txt", "x");
  // That nothing happens cannot be waited for, so the watcher gets a fixed time in which a wrong
  // reload would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(filter.Config().Settings(), first) << "another file reloaded the settings";
  WriteText(home + "/vintor4.ini",
            "[Server]\nPort=2000\n[ImageProcessing]\nImageProcessSource=gif\n");
  EXPECT_TRUE(wait_for([&] { return filter.Config().Settings()->port == 2000; }));
  // Port and extensions were written together, so once the new port is seen, the new list must be
  // there too.
  EXPECT_EQ(filter.Config().Settings()->extensions, "gif");
  // Replaced by a rename, as editors save.
  WriteText(home + "/new.ini", "[Server]\nPort=3000\n");
  // The rename puts a finished file in place without writing to the ini itself, so watching for
  // writes alone would miss it.
  fs::rename(home + "/new.ini", home + "/vintor4.ini");
  EXPECT_TRUE(wait_for([&] { return filter.Config().Settings()->port == 3000; }));
  // Written in place while another file changes: nothing is read until the ini is closed.
  {
    std::ofstream ini(home + "/vintor4.ini", std::ios::trunc);
    // The flush puts the heading on disk without a port. If the file were read now, the port would
    // fall back to the default 19985 and not stay 3000.
    ini << "[Server]\n" << std::flush;
    WriteText(home + "/other.txt", "z");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(filter.Config().Settings()->port, 3000) << "a half-written ini was read";
    // The stream closes at the end of this block, and that is the moment the watcher may read the
    // file.
    ini << "Port=4000\n";
  }
  EXPECT_TRUE(wait_for([&] { return filter.Config().Settings()->port == 4000; }));
  // Removed: the settings in force stay.
  fs::remove(home + "/vintor4.ini");
  // This write gives the watcher a reason to wake after the removal. Reading a missing ini as
  // empty would bring the default port in place of 4000.
  WriteText(home + "/other.txt", "y");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(filter.Config().Settings()->port, 4000);
  // Ends the watching before the folder under watch is removed.
  filter.Stop();
  fs::remove_all(home);
}

}  // namespace
