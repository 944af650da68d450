// vt4http's server threads each serve many connections: a request that waits on the service
// (here one stopped with SIGSTOP, so that it answers late) must not hold up the others that
// the same thread serves. One server thread and one exchange worker make that plain.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/test_home.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CGatewayProcess;
using vt4::test::CHttpConnection;
using vt4::test::CServiceProcess;
using vt4::test::Http;
using vt4::test::HttpReply;

namespace {

// Established TCP connections to |port| on loopback, as the kernel lists them.
int ConnectionsTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int count = 0;
  while (std::getline(tcp, line)) {
    char local_address[64], remote_address[64], state[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local_address, remote_address, state) != 3)
      continue;
    if (std::string(remote_address).ends_with(remote) && std::string(state) == "01") ++count;
  }
  return count;
}

class GatewayPool : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = service_.Home();
    ASSERT_TRUE(vt4::test::WritePicture(home_ + "/www/photos/a.jpg", 640, 480));
    vt4::test::WriteFile(
        service_.Path("vintor4.ini"),
        "[Server]\r\nPort=" + std::to_string(service_.Port()) + "\r\nWorkThreadCount=2\r\n");
    ASSERT_TRUE(service_.Start()) << service_.ReadFile("console.log");
    // The gateway's own ini: the same service and cache, the memo on, a long wait for the
    // service so that the late answer still counts.
    const std::string front = home_ + "/front";
    std::filesystem::create_directories(front);
    vt4::test::WriteFile(front + "/vintor4.ini",
                         "[Server]\r\nPort=" + std::to_string(service_.Port()) +
                             "\r\nCachePath=" + home_ +
                             "/Cache\r\n[ImageProcessing]\r\nCommandTimeout=60\r\n"
                             "ResultMemoSeconds=300\r\n");
    ASSERT_TRUE(gateway_.Start(front, home_ + "/www", {"--threads", "1", "--exchange-threads", "1"},
                               home_ + "/gateway.log"))
        << vt4::test::ReadFile(home_ + "/gateway.log");
  }
  void TearDown() override { service_.Thaw(); }

  CServiceProcess service_;
  CGatewayProcess gateway_;
  std::string home_;
};

TEST_F(GatewayPool, AnswersThatNeedNoServiceAreNotHeldUpByOneThatWaitsForIt) {
  const std::string remembered = "/photos/a.jpg?cmd=thumb&w=100";
  const HttpReply first = Http(gateway_.Port(), "GET", remembered);
  ASSERT_EQ(first.status, 200);
  const std::string thumbnail = first.body;

  // The service stops answering; one request that needs it is left waiting.
  ASSERT_TRUE(service_.Freeze());
  std::atomic<bool> slow_done{false};
  HttpReply slow;
  std::thread slow_client([&] {
    slow = Http(gateway_.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=101");
    slow_done = true;
  });
  ASSERT_TRUE(vt4::test::WaitFor([&] { return ConnectionsTo(service_.Port()) > 0; }, 10000))
      << "the gateway never asked the service; the slow request "
      << (slow_done ? "ended with " + std::to_string(slow.status) : std::string("still waits"))
      << "\n"
      << vt4::test::ReadFile(home_ + "/gateway.log");

  struct Case {
    const char* method;
    const char* target;
    int status;
    bool is_thumbnail;
  } cases[] = {
      {"GET", "/photos/a.jpg?cmd=thumb&w=100", 200, true},  // from the memo
      {"HEAD", "/photos/a.jpg?cmd=thumb&w=100", 200, false},
      {"GET", "/photos/a.jpg", 200, false},  // not processed
      {"GET", "/photos/missing.jpg?cmd=thumb&w=100", 404, false},
      {"GET", "/photos/%2e%2e/a.jpg", 400, false},
      {"POST", "/photos/a.jpg", 405, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply r = Http(gateway_.Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.is_thumbnail) EXPECT_EQ(r.body, thumbnail);
  }
  // And on one keep-alive connection, request after request.
  CHttpConnection keep(gateway_.Port());
  for (int i = 0; i < 20; ++i) {
    HttpReply r;
    ASSERT_TRUE(keep.Get(remembered, &r)) << i;
    EXPECT_EQ(r.body, thumbnail) << i;
  }
  EXPECT_FALSE(slow_done) << "the slow request ended early (status " << slow.status << ")";

  // Once the service goes on, the waiting request gets its own answer.
  service_.Thaw();
  slow_client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body, thumbnail);
  EXPECT_EQ(Http(gateway_.Port(), "GET", "/healthz").status, 200);
}

}  // namespace
