// Hostile traffic against the real service: floods of malformed one-packet requests must leave
// its descriptor count where it was, a path with CR LF must stay one log line, and a refused
// address must not flood the log; the service keeps answering throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/wait_for.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::test::CServiceProcess;
using vt4::test::WaitFor;

namespace {

using namespace std::chrono_literals;

// A connection from |from| (dotted, on loopback) to the service, or -1.
int Connect(uint16_t port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Header(int32_t version, int32_t body, size_t size) {
  std::string h(36, '\0');
  std::memcpy(h.data(), vt4::protocol::kMagic, 4);
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  vt4::protocol::StoreI32(p + 4, version);
  for (size_t i = 0; i < 3; ++i) vt4::protocol::StoreU16(p + 8 + 2 * i, u"GET"[i]);
  vt4::protocol::StoreI32(p + 32, body);
  h.resize(size, '\0');
  return h;
}

// Sends |packet| on |count| connections, |threads| at a time, each closed normally (FIN) right
// after its one packet. Returns how many connections were made.
int Flood(uint16_t port, const std::string& packet, int count, int threads = 4) {
  std::atomic<int> next{0}, made{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        int fd = Connect(port);
        if (fd < 0) continue;
        ++made;
        ssize_t w = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        (void)w;  // the service may already have reset a connection it refused
        close(fd);
      }
    });
  for (auto& t : pool) t.join();
  return made;
}

class HostileNet : public ::testing::Test {
 protected:
  void Boot(const std::string& ini = std::string()) {
    service_ = std::make_unique<CServiceProcess>(ini);
    photo_ = service_->Path("pictures/photo.jpg");
    ASSERT_TRUE(vt4::test::WritePicture(photo_, 64, 48));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  // A normal GET still answers.
  void ExpectAnswers() {
    std::u16string text;
    EXPECT_EQ(service_->Get(FromUtf8(photo_), u"cmd=thumb&w=32", u"", &text), 0);
    EXPECT_NE(text.find(u"/Cache/"), std::u16string::npos);
  }
  std::unique_ptr<CServiceProcess> service_;
  std::string photo_;
};

TEST_F(HostileNet, MalformedPacketsLeaveTheDescriptorCountFlat) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ExpectAnswers();  // the first request opens what the service keeps open (log, cache)
  const int before = service_->DescriptorCount();
  ASSERT_GT(before, 0);
  constexpr int kPackets = 20000;
  std::string get;
  {
    vt4::protocol::Bytes m;
    ASSERT_TRUE(vt4::protocol::BuildGetRequest(FromUtf8(photo_), u"cmd=thumb&w=32", u"", &m));
    get.assign(m.begin(), m.end());
  }
  struct Kind {
    const char* name;
    std::string packet;
  } kinds[] = {
      {"negative body length", Header(400, -1, 36)},
      {"body length above the limit", Header(400, INT32_MAX, 36)},
      {"fewer bytes than announced", Header(400, 100000, 600)},
      {"bytes beyond the announced length", get + "junk"},
      {"version 0", Header(0, 6, 46)},
      {"version 7", Header(7, 6, 46)},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Flood(service_->Port(), k.packet, kPackets), kPackets);
    const int peak = service_->DescriptorCount();
    EXPECT_TRUE(WaitFor([&] { return service_->DescriptorCount() <= before; }))
        << service_->DescriptorCount() << " descriptors, " << before << " before";
    std::printf("[ hostile  ] %-36s %d packets: descriptors %d before, %d just after, %d now\n",
                k.name, kPackets, before, peak, service_->DescriptorCount());
    ExpectAnswers();
  }
  // The last good request's connection is closed by the service a moment after its reply.
  EXPECT_TRUE(WaitFor([&] { return service_->DescriptorCount() <= before; }))
      << service_->DescriptorCount() << " descriptors, " << before << " before";
  // None of them reached a command: only the good requests were logged.
  EXPECT_EQ(service_->RequestLines().size(), 1u + std::size(kinds));
}

TEST_F(HostileNet, LineBreaksInClientTextStayInsideOneLogLine) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::u16string forged_path =
      u"/nonexistent/a.jpg\r\n00:00:00 127.0.0.1,0,/etc/shadow,cmd=thumb,1,0\r\n"
      u"00:00:00 # Service stopped successfully.\r\n";
  const std::u16string forged_query = u"cmd=thumb&w=10\n\x01\\x0A";
  const size_t lines_before = service_->LogLines().size();
  std::u16string text;
  EXPECT_EQ(service_->Get(forged_path, forged_query, u"agent\r\nforged", &text), 102);
  // A line queued while another thread's write is in flight goes out with the next write, which
  // may come a moment after the reply.
  EXPECT_TRUE(WaitFor([&] { return service_->LogLines().size() > lines_before; }));
  const std::vector<std::string> lines = service_->LogLines();
  ASSERT_EQ(lines.size(), lines_before + 1);
  const std::string& line = lines.back();  // without its elapsed time
  EXPECT_EQ(line.substr(9, line.rfind(',') - 9),
            "127.0.0.1,102,/nonexistent/a.jpg\\x0D\\x0A00:00:00 "
            "127.0.0.1,0,/etc/shadow,cmd=thumb,1,0\\x0D\\x0A00:00:00 # Service stopped "
            "successfully.\\x0D\\x0A,cmd=thumb&w=10\\x0A\\x01\\\\x0A,0");
  // No line of the file begins with what the client wrote after its line breaks.
  for (const std::string& l : lines) {
    EXPECT_NE(l.substr(9).rfind("# Service stopped", 0), 0u) << l;
    EXPECT_NE(l.substr(9).rfind("127.0.0.1,0,/etc/shadow", 0), 0u) << l;
  }
  ExpectAnswers();
}

TEST_F(HostileNet, RefusedAddressFloodWritesBoundedLines) {
  // Only 127.0.0.1 may connect; the flood comes from 127.0.0.2.
  ASSERT_NO_FATAL_FAILURE(Boot("AccessPermit=127.0.0.1\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  int refused = 0;
  while (std::chrono::steady_clock::now() - t0 < 3s) {
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(service_->Port(), "127.0.0.2");
      if (fd >= 0) close(fd);
      ++refused;  // the service's reset may come before connect returns
    }
  }
  ExpectAnswers();  // from the admitted address, during and after the flood
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(service_->Stop(), 0);  // the stop writes the counts still held back
  size_t lines = 0;
  uint64_t logged = 0;
  for (const std::string& l : service_->LogLines()) {
    if (l.find("# The connection from 127.0.0.2 was rejected.") != std::string::npos) {
      ++lines;
      ++logged;
    } else if (l.find(" more connections from 127.0.0.2 were rejected.") != std::string::npos) {
      ++lines;
      logged += std::stoull(l.substr(l.find("# ") + 2));
    }
  }
  std::printf("[ hostile  ] %d refused connections in %.1f s: %zu log lines\n", refused, seconds,
              lines);
  EXPECT_GT(refused, 1000);
  EXPECT_EQ(logged, uint64_t(refused));
  // A few lines a second and one count line per second.
  EXPECT_LE(lines, size_t((seconds + 2) * 4));
}

}  // namespace
