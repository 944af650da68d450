// Ten thousand clients against vt4http that each send the start of a request a byte at a time
// and never finish it (and connect again when they are closed), while one ordinary client keeps
// asking for a thumbnail. The connection bound and the head time-out hold, the ordinary client
// is answered all along, and the gateway's memory is the same after a second wave as after the
// first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_home.h"
#include "tests/common/wait_for.h"
#include "tests/e2e/apache_process.h"
#include "tests/e2e/gateway_process.h"
#include "tests/e2e/service_process.h"

using vt4::test::CGatewayProcess;
using vt4::test::CServiceProcess;
using vt4::test::HttpReply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 10000;
constexpr int kAddresses = 40;   // 127.0.0.2 ..: a slow client's address, 250 clients each
constexpr int kPerAddress = 10;  // the gateway's cap per address: 400 admitted at most
constexpr int kMaxConnections = 512;
// A sanitized gateway (the asan build's own) holds freed memory back on purpose.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif
constexpr int kHeadTimeout = 3;  // seconds
constexpr char kStart[] = "GET /photos/a.jpg?cmd=thumb&w=100 HTTP/1.1\r\nHost: x\r\nX-Slow: ";

struct Slow {
  int fd = -1;
  Clock::time_point opened, closed;
  size_t sent = 0;
  bool established = false;
  Clock::time_point since;  // when the first byte went out
};

// The slow clients: connect, a byte per tick, reconnect a second after the gateway closed one.
class CSlowCrowd {
 public:
  explicit CSlowCrowd(uint16_t port) : port_(port), clients_(kClients) {}
  ~CSlowCrowd() {
    for (auto& c : clients_)
      if (c.fd >= 0) close(c.fd);
  }

  // One tick: opens up to |open_budget| closed slots (when |reconnect|), sends one byte on each
  // established socket, notes the ones the gateway closed.
  void Tick(bool reconnect, int open_budget) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < kClients && reconnect && open_budget > 0; ++i) {
      Slow& c = clients_[i];
      if (c.fd >= 0 ||
          (c.closed != Clock::time_point() && now - c.closed < std::chrono::seconds(1)))
        continue;
      if (Open(i)) --open_budget;
    }
    peak_ = std::max(peak_, OpenCount());
    std::vector<pollfd> fds;
    std::vector<int> index;
    for (int i = 0; i < kClients; ++i)
      if (clients_[i].fd >= 0) {
        fds.push_back({clients_[i].fd, POLLIN, 0});
        index.push_back(i);
      }
    poll(fds.data(), fds.size(), 0);
    for (size_t k = 0; k < fds.size(); ++k) {
      Slow& c = clients_[index[k]];
      char b;
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && recv(c.fd, &b, 1, MSG_DONTWAIT) <= 0) {
        if (c.established) longest_ = std::max(longest_, now - c.since);
        close(c.fd);
        c.fd = -1;
        c.closed = now;
        ++closed_;
        continue;
      }
      const char byte = c.sent < sizeof kStart - 1 ? kStart[c.sent] : 'a';
      if (send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        if (!c.established) c.since = now;
        c.established = true;
        ++c.sent;
      }
    }
  }
  int OpenCount() const {
    return int(
        std::count_if(clients_.begin(), clients_.end(), [](const Slow& c) { return c.fd >= 0; }));
  }
  // The most sockets open at once, as this side saw them.
  int Peak() const { return peak_; }
  long Connects() const { return connects_; }
  long Closed() const { return closed_; }
  // The longest time an established slow client was kept, from its first byte to its close.
  Clock::duration Longest() const { return longest_; }

 private:
  bool Open(int i) {
    Slow& c = clients_[i];
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i % kAddresses);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return false;
    }
    c = Slow{};
    c.fd = fd;
    c.opened = Clock::now();
    ++connects_;
    return true;
  }

  uint16_t port_;
  std::vector<Slow> clients_;
  long connects_ = 0, closed_ = 0;
  int peak_ = 0;
  Clock::duration longest_{};
};

class GatewaySlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t(kClients + 256))
      GTEST_SKIP() << "the descriptor limit (" << lim.rlim_max << ") is below " << kClients;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t(kClients + 1024) : lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    home_ = service_.Home();
    ASSERT_TRUE(vt4::test::WritePicture(home_ + "/www/photos/a.jpg", 640, 480));
    vt4::test::WriteFile(service_.Path("vintor4.ini"),
                         "[Server]\r\nPort=" + std::to_string(service_.Port()) +
                             "\r\nWorkThreadCount=3\r\n[ImageProcessing]\r\nCommandTimeout=5\r\n");
    ASSERT_TRUE(service_.Start()) << service_.ReadFile("console.log");
    ASSERT_TRUE(gateway_.Start(home_, home_ + "/www",
                               {"--max-connections", std::to_string(kMaxConnections),
                                "--max-per-address", std::to_string(kPerAddress), "--timeout", "2",
                                "--head-timeout", std::to_string(kHeadTimeout)},
                               home_ + "/gateway.log"));
  }

  // One wave of |seconds| of slow clients while the ordinary client asks; then the slow ones
  // stop reconnecting and the test waits until the gateway has closed every one.
  void Wave(int seconds, const std::string& thumbnail) {
    CSlowCrowd crowd(gateway_.Port());
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, failures{0};
    std::thread ordinary([&] {
      while (!stop) {
        HttpReply r = vt4::test::Http(gateway_.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100");
        if (r.status == 200 && r.body == thumbnail)
          ++answers;
        else
          ++failures;
      }
    });
    int most_fds = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    for (int tick = 0; Clock::now() < end; ++tick) {
      crowd.Tick(true, kClients);
      if (tick % 5 == 0) most_fds = std::max(most_fds, vt4::test::DescriptorCount(gateway_.Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Those still open are all within their head time-out: each is closed within it.
    const bool drained = vt4::test::WaitFor(
        [&] {
          crowd.Tick(false, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return crowd.OpenCount() == 0;
        },
        (kHeadTimeout + 5) * 1000);
    stop = true;
    ordinary.join();
    std::printf(
        "wave: %ld connects, %ld closed by the gateway, %d open at most, longest kept "
        "%.1f s, gateway descriptors at most %d, ordinary answers %d\n",
        crowd.Connects(), crowd.Closed(), crowd.Peak(),
        std::chrono::duration<double>(crowd.Longest()).count(), most_fds, answers.load());
    EXPECT_TRUE(drained) << crowd.OpenCount() << " slow clients are still open";
    EXPECT_EQ(crowd.Peak(), kClients) << "the crowd never got big";
    EXPECT_GE(crowd.Connects(), kClients);
    // The bound: every connection is one descriptor; a few more are the gateway's own.
    EXPECT_LE(most_fds, kMaxConnections + 32);
    // The head time-out holds for clients that never stop sending: a tick of slack each side,
    // and a second more for the pool threads that all wake at each of the flood's connects.
    EXPECT_LE(crowd.Longest(), std::chrono::milliseconds(kHeadTimeout * 1000 + 2000));
    EXPECT_EQ(failures, 0);
    // The ordinary client never waited for a slow one's place: with a head time-out's wait per
    // answer it would have got a handful.
    EXPECT_GE(answers, 5 * seconds);
  }

  CServiceProcess service_;
  CGatewayProcess gateway_;
  std::string home_;
};

TEST_F(GatewaySlowClients, TenThousandTricklersLeaveTheGatewayServingAndFlat) {
  HttpReply first = vt4::test::Http(gateway_.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100");
  ASSERT_EQ(first.status, 200);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(vt4::test::Http(gateway_.Port(), "GET", "/photos/a.jpg?cmd=thumb&w=100").status, 200);
  const long before = vt4::test::ResidentKb(gateway_.Pid());
  Wave(12, first.body);
  const long after_one = vt4::test::ResidentKb(gateway_.Pid());
  Wave(12, first.body);
  const long after_two = vt4::test::ResidentKb(gateway_.Pid());
  std::printf("gateway resident memory: %ld kB before, %ld kB after one wave, %ld kB after two\n",
              before, after_one, after_two);
  // The first wave leaves what glibc keeps once it has run some 400 threads at a time: its
  // cache of thread stacks (the pages still touched) and the malloc arenas it made for them (at
  // most 8 per core): 7-8 MB measured on 15 cores, once, not again with the second wave.
  const long arenas_kb = 8L * std::max(1u, std::thread::hardware_concurrency()) * 128;
  if (kMemoryMeasured) EXPECT_LT(after_one - before, 4 * 1024 + arenas_kb) << "kB";
  // Over 100,000 connections a wave: 3 MB is less than 32 bytes kept per connection.
  if (kMemoryMeasured)
    EXPECT_LT(after_two - after_one, 3 * 1024) << "kB: memory grows with each wave";
  // The time-outs are counted where an operator sees them.
  HttpReply metrics = vt4::test::Http(gateway_.Port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("vt4http_head_timeouts_total "), std::string::npos);
  EXPECT_EQ(metrics.body.find("vt4http_head_timeouts_total 0\n"), std::string::npos);
}

}  // namespace
