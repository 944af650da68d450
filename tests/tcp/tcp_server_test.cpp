// The completion core with its own terminator test: completion codes, the two-step idle close,
// closes and resets by the peer, and that nothing is left behind.
#include "tcp/tcp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/net_util.h"
#include "platform/event.h"

using vt4::tcp::CRecvBuffer;
using vt4::tcp::CTcpContext;
using vt4::tcp::CTcpServer;
using vt4::tcp::CTcpServerOptions;

namespace {

using namespace std::chrono_literals;

// A message holding '!' can never complete, as a request with a bad header never can.
class PickyServer : public CTcpServer {
 public:
  using CTcpServer::CTcpServer;
  bool CannotComplete(CTcpContext* c) override {
    const CRecvBuffer& b = c->Buffer();
    std::string held(size_t(b.Length()), '\0');
    return b.ReadAt(0, held.size(), held.data()) && held.find('!') != std::string::npos;
  }
};

// The server driven by accept threads (one unless told) and two workers that answer "OK\r\n".
template <class Server>
class Harness {
 public:
  explicit Harness(std::chrono::milliseconds idle = 900s, size_t accept_threads = 1)
      : server_(0, Options(idle)), accept_(accept_threads) {
    for (auto& a : accept_) a = std::thread([this] { server_.RunAcceptThread(stop_); });
    for (auto& w : workers_) w = std::thread([this] { Work(); });
  }
  ~Harness() {
    stop_.Set();
    for (auto& a : accept_) a.join();
    for (size_t i = 0; i < std::size(workers_); ++i) server_.PostQuit();
    for (auto& w : workers_) w.join();
  }
  static CTcpServerOptions Options(std::chrono::milliseconds idle) {
    CTcpServerOptions o;
    o.bind_address = "127.0.0.1";
    o.idle_limit = idle;
    return o;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> g(lock_);
    return codes_[code];
  }
  Server server_;

 private:
  void Work() {
    for (;;) {
      CTcpContext* c = nullptr;
      int code = server_.GetCompletion(&c);
      if (code == CTcpServer::kComplete) {
        server_.Send(c, "OK\r\n", 4, false);
        server_.PostClose(c);
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        ++codes_[code];
      }
      server_.FinishCompletion(code, c);
      if (code == CTcpServer::kQuit) return;
    }
  }
  vt4::platform::CEvent stop_;
  std::vector<std::thread> accept_;
  std::thread workers_[2];
  std::mutex lock_;
  std::map<int, int> codes_;
};
using BaseHarness = Harness<CTcpServer>;

TEST(TcpServerCore, ListensOnAnEphemeralPort) {
  BaseHarness h;
  EXPECT_TRUE(h.server_.Listening());
  EXPECT_NE(h.server_.Port(), 0);
}

TEST(TcpServerCore, NotListeningWhenTheAddressIsTaken) {
  BaseHarness h;
  CTcpServerOptions o = BaseHarness::Options(900s);
  CTcpServer second(h.server_.Port(), o);
  // SO_REUSEADDR does not allow two listeners on one port.
  EXPECT_FALSE(second.Listening());
  vt4::platform::CEvent stop;
  EXPECT_EQ(second.AcceptOne(stop), CTcpServer::kAcceptFailed);
}

TEST(TcpServerCore, MessageCompletesOnlyWithTheTerminator) {
  BaseHarness h;
  int fd = vt4::test::Connect(h.server_.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vt4::test::SendAll(fd, "abcdefgh\r", 9));
  ASSERT_TRUE(vt4::test::SendAll(fd, "x\r", 2));  // CR not followed by LF, then CR again
  EXPECT_TRUE(vt4::test::StaysOpen(fd, 100));
  EXPECT_EQ(h.Count(CTcpServer::kComplete), 0);
  ASSERT_TRUE(vt4::test::SendAll(fd, "\n", 1));
  std::vector<uint8_t> got;
  vt4::test::ReadUntilClosed(fd, &got);
  EXPECT_EQ(std::string(got.begin(), got.end()), "OK\r\n");
  close(fd);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  EXPECT_EQ(h.Count(CTcpServer::kComplete), 1);
}

// The accept threads share one edge-triggered wait: connections from many clients at once are
// all admitted and answered whichever thread is woken, none is left waiting in the backlog,
// and the stop ends every accept thread (the harness joins them), also those asleep.
TEST(TcpServerCore, SeveralAcceptThreadsServeEveryConnectionAndEndAtTheStop) {
  for (size_t threads : {1u, 4u}) {
    BaseHarness h(900s, threads);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients(8);
    for (auto& t : clients)
      t = std::thread([&] {
        for (int i = 0; i < 25; ++i) {
          int fd = vt4::test::Connect(h.server_.Port());
          if (fd < 0) continue;
          std::vector<uint8_t> got;
          if (vt4::test::SendAll(fd, "ping\r\n", 6) && vt4::test::ReadUntilClosed(fd, &got) >= 0 &&
              std::string(got.begin(), got.end()) == "OK\r\n")
            ++answered;
          close(fd);
        }
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 200) << threads << " accept threads";
    EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  }
}

TEST(TcpServerCore, PeerCloseAndResetRemoveTheConnection) {
  BaseHarness h;
  const int before = vt4::test::OpenFdCount();
  int a = vt4::test::Connect(h.server_.Port());
  int b = vt4::test::Connect(h.server_.Port());
  ASSERT_TRUE(vt4::test::SendAll(a, "half", 4));
  ASSERT_TRUE(vt4::test::SendAll(b, "half", 4));
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 2; }));
  shutdown(a, SHUT_WR);      // a read of 0 bytes: closed
  vt4::test::ResetClose(b);  // reset mid-message: dropped
  EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  EXPECT_EQ(h.Count(CTcpServer::kClosed) + h.Count(CTcpServer::kDrop), 2);
  close(a);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
}

TEST(TcpServerCore, IdleConnectionClosedAtFirstScanDestroyedAtSecond) {
  BaseHarness h(30ms);
  int fd = vt4::test::Connect(h.server_.Port());
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 1; }));
  std::this_thread::sleep_for(60ms);
  h.server_.CloseIdle();
  // First sighting: the socket goes, the context stays in the table.
  EXPECT_NE(vt4::test::ReadUntilClosed(fd, nullptr), 2);
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.Count(CTcpServer::kIdle) == 1; }));
  EXPECT_EQ(h.server_.ConnectionCount(), 1u);
  h.server_.CloseIdle();
  EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  EXPECT_EQ(h.Count(CTcpServer::kDrop), 1);
  close(fd);
}

TEST(TcpServerCore, IdleScanClosesEveryIdleConnectionInOnePass) {
  BaseHarness h(30ms);
  const int before = vt4::test::OpenFdCount();
  constexpr int kSilent = 300;  // far more than a scan once took
  std::vector<int> fds;
  for (int i = 0; i < kSilent; ++i) fds.push_back(vt4::test::Connect(h.server_.Port()));
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == kSilent; }));
  std::this_thread::sleep_for(60ms);
  h.server_.CloseIdle();
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.Count(CTcpServer::kIdle) == kSilent; }));
  for (int fd : fds) EXPECT_NE(vt4::test::ReadUntilClosed(fd, nullptr, 2000), 2);
  h.server_.CloseIdle();
  EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  for (int fd : fds) close(fd);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
}

// Bytes that can never complete close the connection at once, whether they come with the
// first read or a later one, while the client still holds its end; no idle scan runs here.
TEST(TcpServerCore, MessageThatCannotCompleteIsClosedAtOnce) {
  Harness<PickyServer> h(3600s);
  const int before = vt4::test::OpenFdCount();
  struct Case {
    const char* name;
    std::string first, later;
  } cases[] = {
      {"with the first read", "ab!cd", ""},
      {"on a later read", "abcd", "e!"},
      {"after a partial terminator", "abc\r", "!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = vt4::test::Connect(h.server_.Port());
    ASSERT_TRUE(vt4::test::SendAll(fd, c.first.data(), c.first.size()));
    if (!c.later.empty()) {
      EXPECT_TRUE(vt4::test::StaysOpen(fd, 50));
      ASSERT_TRUE(vt4::test::SendAll(fd, c.later.data(), c.later.size()));
    }
    std::vector<uint8_t> got;
    EXPECT_NE(vt4::test::ReadUntilClosed(fd, &got, 5000), 2);
    EXPECT_TRUE(got.empty()) << "no reply";
    EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
    close(fd);
  }
  EXPECT_EQ(h.Count(CTcpServer::kComplete), 0);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
  // A good message still completes.
  int fd = vt4::test::Connect(h.server_.Port());
  ASSERT_TRUE(vt4::test::SendAll(fd, "fine\r\n", 6));
  std::vector<uint8_t> got;
  vt4::test::ReadUntilClosed(fd, &got);
  close(fd);
  EXPECT_EQ(std::string(got.begin(), got.end()), "OK\r\n");
}

// A peer that goes away with its message half sent is noticed at once, however many do.
TEST(TcpServerCore, PeersLeavingMidMessageAreAllReleased) {
  BaseHarness h;
  const int before = vt4::test::OpenFdCount();
  for (int round = 0; round < 3; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      int fd = vt4::test::Connect(h.server_.Port());
      ASSERT_TRUE(vt4::test::SendAll(fd, "partial", 7));
      // Alternately before and after the server has armed the connection.
      if (i % 2 == 0)
        close(fd);
      else
        fds.push_back(fd);
    }
    ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() <= fds.size(); }));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  }
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
  EXPECT_EQ(h.Count(CTcpServer::kComplete), 0);
}

TEST(TcpServerCore, ActiveConnectionIsNotIdle) {
  BaseHarness h(3600s);
  int fd = vt4::test::Connect(h.server_.Port());
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 1; }));
  h.server_.CloseIdle();
  h.server_.CloseIdle();
  EXPECT_TRUE(vt4::test::StaysOpen(fd, 50));
  EXPECT_EQ(h.server_.ConnectionCount(), 1u);
  EXPECT_EQ(h.Count(CTcpServer::kIdle), 0);
  close(fd);
}

TEST(TcpServerCore, MarkersAndPostedCloses) {
  BaseHarness h;
  int fd = vt4::test::Connect(h.server_.Port());
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 1; }));
  CTcpContext* c = nullptr;
  h.server_.Table().ForEach([&](CTcpContext* x) { c = x; });
  ASSERT_NE(c, nullptr);
  h.server_.PostMarker(c, 1);  // a marker: nothing happens to the connection
  ASSERT_TRUE(vt4::test::WaitFor([&] { return h.Count(CTcpServer::kMarker) == 1; }));
  EXPECT_EQ(h.server_.ConnectionCount(), 1u);
  h.server_.PostMarker(c, 2);  // any other value closes like PostClose
  EXPECT_NE(vt4::test::ReadUntilClosed(fd, nullptr), 2);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return h.server_.ConnectionCount() == 0; }));
  EXPECT_EQ(h.Count(CTcpServer::kClosed), 1);
  close(fd);
}

TEST(TcpServerCore, CloseForAGoneConnectionIsDroppedWithoutContext) {
  CTcpServer server(0, BaseHarness::Options(900s));
  CTcpContext* c = server.CreateContext();
  // Never in the table: its close comes back as a drop with no context.
  server.PostMarker(c, 1);
  CTcpContext* got = reinterpret_cast<CTcpContext*>(1);
  EXPECT_EQ(server.GetCompletion(&got), CTcpServer::kDrop);
  EXPECT_EQ(got, nullptr);
  server.FinishCompletion(CTcpServer::kDrop, got);
  server.PostQuit();
  EXPECT_EQ(server.GetCompletion(&got), CTcpServer::kQuit);
  server.FinishCompletion(CTcpServer::kQuit, got);
  delete c;
}

TEST(TcpServerCore, WaitTimesOut) {
  CTcpServerOptions o = BaseHarness::Options(900s);
  o.completion_wait = 20ms;
  CTcpServer server(0, o);
  CTcpContext* got = nullptr;
  EXPECT_EQ(server.GetCompletion(&got), CTcpServer::kTimeout);
  EXPECT_EQ(got, nullptr);
}

}  // namespace
