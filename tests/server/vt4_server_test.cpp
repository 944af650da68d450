// The request server end to end on loopback: dispatch by name, spilled requests, connection ids,
// the address filter and its log line, worker counts, idle scans and stops that meet busy
// workers, and hostile input that must leave nothing behind.
#include "server/vt4_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/vt4_client.h"
#include "tests/common/net_util.h"
#include "platform/event.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "config/config.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Client;
using vt4::client::CVt4Request;
using vt4::client::Exchange;
using vt4::client::ReplyReturnCode;
using vt4::client::ReplyText;
using vt4::config::CDailyLog;
using vt4::config::CServiceConfig;
using vt4::protocol::CReplyBuffer;
using vt4::server::CRefusalLog;
using vt4::server::CRequestInfo;
using vt4::server::CRequestMessage;
using vt4::server::CVt4Server;
using vt4::server::CVt4ServerOptions;
using vt4::tcp::CTcpContext;

namespace {

using namespace std::chrono_literals;
using vt4::protocol::Bytes;

// What a command saw.
struct Seen {
  std::mutex lock;
  std::atomic<int> calls{0};  // also polled by the test thread while a worker runs
  std::vector<uint32_t> ids;
  std::u16string address;
  size_t size = 0;
  bool zero_after = false;
  bool had_snap = false;
  Bytes copy;
  std::vector<std::string> spill_files;  // rb_ files present while the command ran
};

class RecordingCommand : public vt4::server::CVt4Command {
 public:
  RecordingCommand(Seen* seen, std::string temp_folder, std::u16string answer)
      : seen_(seen), temp_(std::move(temp_folder)), answer_(std::move(answer)) {}
  void Execute(CRequestInfo& info, const CRequestMessage& m, CReplyBuffer& reply) override {
    {
      std::lock_guard<std::mutex> g(seen_->lock);
      ++seen_->calls;
      seen_->ids.push_back(info.id);
      seen_->address = info.client_address;
      seen_->size = m.size;
      seen_->zero_after = m.data[m.size] == 0;
      seen_->had_snap = info.page_snap != nullptr;
      seen_->copy.assign(m.data, m.data + m.size);
      seen_->spill_files.clear();
      std::error_code ec;
      for (auto& e : std::filesystem::directory_iterator(temp_, ec))
        if (e.path().filename().string().rfind("rb_" + std::to_string(getpid()) + "_", 0) == 0)
          seen_->spill_files.push_back(e.path().filename().string());
    }
    Bytes r;
    vt4::protocol::BuildTextReply(answer_, &r);
    reply.SetReply(r.data(), r.size());
  }

 private:
  Seen* seen_;
  std::string temp_;
  std::u16string answer_;
};

// Blocks until released; tells when its object is destroyed.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool started = false, released = false;
  std::atomic<bool> destroyed{false};
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
  }
  bool Started() {
    std::lock_guard<std::mutex> g(lock);
    return started;
  }
};

class BlockingCommand : public vt4::server::CVt4Command {
 public:
  explicit BlockingCommand(Gate* gate) : gate_(gate) {}
  ~BlockingCommand() override { gate_->destroyed = true; }
  void Execute(CRequestInfo&, const CRequestMessage&, CReplyBuffer& reply) override {
    std::unique_lock<std::mutex> g(gate_->lock);
    gate_->started = true;
    gate_->cv.wait(g, [&] { return gate_->released; });
    Bytes r;
    vt4::protocol::BuildTextReply(u"done", &r);
    reply.SetReply(r.data(), r.size());
  }

 private:
  Gate* gate_;
};

class SilentCommand : public vt4::server::CVt4Command {
 public:
  void Execute(CRequestInfo&, const CRequestMessage&, CReplyBuffer&) override {}
};

class BigReplyCommand : public vt4::server::CVt4Command {
 public:
  void Execute(CRequestInfo&, const CRequestMessage&, CReplyBuffer& reply) override {
    std::vector<uint8_t> image(3 << 20);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13);
    Bytes r;
    vt4::protocol::BuildTypedBinaryReply(image.data(), image.size(), &r);
    reply.SetReply(r.data(), r.size());
  }
};

// Counts contexts, to show a refused peer never gets one, and notes the closed ones.
class CountingServer : public CVt4Server {
 public:
  using CVt4Server::CVt4Server;
  CTcpContext* CreateContext() override {
    ++created;
    return CVt4Server::CreateContext();
  }
  // Called under the connection's lock, just before its socket is closed: the test thread may
  // not read the socket itself while a worker closes it.
  void OnClose(CTcpContext* c) override {
    {
      std::lock_guard<std::mutex> g(closed_lock);
      closed.insert(c->Serial());
    }
    CVt4Server::OnClose(c);
  }
  bool Closed(CTcpContext* c) {
    std::lock_guard<std::mutex> g(closed_lock);
    return closed.count(c->Serial()) != 0;
  }
  std::atomic<int> created{0};
  std::mutex closed_lock;
  std::set<uint64_t> closed;  // serials, unique per connection
};

class Vt4ServerTest : public ::testing::Test {
 protected:
  // Writes the ini, loads the configuration and builds the server (not started).
  // A fresh home, configuration and server each time.
  void Make(const std::string& ini = "[Server]\nWorkThreadCount=3\n",
            std::chrono::milliseconds idle = 900s, std::chrono::milliseconds worker_wait = 20s,
            std::chrono::milliseconds maintenance = 3600s) {
    Drop();
    gate_.started = gate_.released = false;
    home_ = std::make_unique<vt4::test::TempDir>();
    config_ = std::make_unique<CServiceConfig>();
    stop_.Reset();
    seen_.calls = exec_.calls = 0;
    seen_.ids.clear();
    std::ofstream(home_->path() + "/vintor4.ini") << ini;
    ASSERT_TRUE(config_->Load(home_->path()));
    CVt4ServerOptions o;
    o.tcp.bind_address = "127.0.0.1";
    o.tcp.idle_limit = idle;
    o.worker_wait = worker_wait;
    o.maintenance_period = maintenance;
    server_ = std::make_unique<CountingServer>(0, *config_, o);
    ASSERT_TRUE(server_->Listening());
    server_->Commands().Register(u"GET", std::make_unique<RecordingCommand>(
                                             &seen_, config_->TempFolder(), u"/result/get.jpg"));
    server_->Commands().Register(
        u"EXEC", std::make_unique<RecordingCommand>(&exec_, config_->TempFolder(), u"exec"));
  }
  void Start() {
    ASSERT_TRUE(server_->Start(&stop_));
    ASSERT_TRUE(vt4::test::WaitFor([&] { return server_->WorkerCount() != 0; }));
  }
  void Stop() {
    stop_.Set();
    ASSERT_TRUE(server_->WaitMainThread(-1));
  }
  // The server goes before the configuration it reads.
  void Drop() {
    gate_.Release();  // a test that failed early must not leave a command blocked
    if (server_) {
      stop_.Set();
      server_->WaitMainThread(-1);
      server_.reset();
    }
    config_.reset();
  }
  void TearDown() override { Drop(); }
  uint16_t Port() const { return server_->Port(); }
  std::string LogText() {
    std::string all;
    for (auto& f : home_->Files("LogFiles")) {
      std::ifstream in(home_->path() + "/LogFiles/" + f);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  std::vector<std::string> SpillFiles() {
    std::vector<std::string> out;
    for (auto& f : home_->Files("TempFiles"))
      if (f.rfind("rb_", 0) == 0) out.push_back(f);
    return out;
  }
  // Sends |bytes| on a new connection and reads until the server closes.
  Bytes RoundTrip(const Bytes& bytes, int* how = nullptr) {
    int fd = vt4::test::Connect(Port());
    EXPECT_GE(fd, 0);
    vt4::test::SendAll(fd, bytes);  // a refused peer may be reset before all is written
    Bytes got;
    int r = vt4::test::ReadUntilClosed(fd, &got);
    if (how) *how = r;
    close(fd);
    return got;
  }
  static Bytes Get(std::u16string_view path = u"/img/a.jpg",
                   std::u16string_view query = u"cmd=thumb") {
    Bytes m;
    vt4::protocol::BuildGetRequest(path, query, u"agent", &m);
    return m;
  }
  static Bytes WithCommand(Bytes m, std::u16string_view name) {
    std::memset(m.data() + 8, 0, 24);
    for (size_t i = 0; i < name.size() && i < 12; ++i)
      vt4::protocol::StoreU16(m.data() + 8 + 2 * i, name[i]);
    return m;
  }
  // Two idle scans: sockets closed at the first, contexts destroyed at the second; |left| stay.
  void ScanTwice(size_t left = 0) {
    server_->CloseIdle();
    ASSERT_TRUE(vt4::test::WaitFor([&] {
      bool open = false;
      server_->Table().ForEach(
          [&](CTcpContext* c) { open |= c->IdleMark() && !server_->Closed(c); });
      return !open;
    }));
    server_->CloseIdle();
    ASSERT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == left; }));
  }

  std::unique_ptr<vt4::test::TempDir> home_;
  std::unique_ptr<CServiceConfig> config_;
  vt4::platform::CEvent stop_;
  std::unique_ptr<CountingServer> server_;
  Seen seen_, exec_;
  Gate gate_;
};

TEST_F(Vt4ServerTest, DispatchByExactName) {
  Make();
  Start();
  struct Case {
    std::u16string name;
    int32_t code;
    int get_calls;
  };
  const Case cases[] = {{u"GET", 0, 1},    {u"Get", 100, 0}, {u"get", 100, 0},
                        {u"GETX", 100, 0}, {u"", 100, 0},    {u"GE", 100, 0}};
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(vt4::platform::ToUtf8(c.name));
    Bytes reply = RoundTrip(WithCommand(Get(), c.name));
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(vt4::protocol::LoadI32(reply.data() + 4), c.code);
    if (c.code) {
      EXPECT_EQ(reply, vt4::protocol::BuildFailureReply(c.code));
    }
    calls += c.get_calls;
    EXPECT_EQ(seen_.calls, calls);
  }
  Bytes ok = RoundTrip(Get());
  EXPECT_EQ(vt4::protocol::ReadReplyText(ok.data(), ok.size()), u"/result/get.jpg");
}

TEST_F(Vt4ServerTest, ClientLibraryExchangeGetsTheCodes) {
  Make();
  Start();
  CVt4Request req;
  ASSERT_TRUE(req.BuildGet(u"/img/a.jpg", u"cmd=thumb&w=100", u""));
  CCliRecvBuffer buf(CVt4Request::kGetReplyCapacity, 100);
  EXPECT_EQ(Exchange("127.0.0.1", Port(), 5, req, buf), 0);
  EXPECT_EQ(ReplyText(buf), u"/result/get.jpg");
  EXPECT_EQ(seen_.size, 36u + 2 * (10 + 15 + 0 + 3));

  CVt4Request unknown;
  ASSERT_TRUE(unknown.BuildGet(u"/a", u"", u""));
  vt4::protocol::StoreU16(unknown.MutableData() + 8, 'g');
  CCliRecvBuffer buf2(CVt4Request::kGetReplyCapacity, 100);
  EXPECT_EQ(Exchange("localhost", Port(), 5, unknown, buf2), 100);
  EXPECT_EQ(buf2.Used(), 12);
}

TEST_F(Vt4ServerTest, ExecWithGarbageAfterTheNameGoesToExec) {
  Make();
  Start();
  Bytes m;
  ASSERT_TRUE(vt4::protocol::BuildExecRequest(vt4::protocol::kSourceServerPath, "p\0", 2, u"",
                                              u"cmd=gray", &m));
  const uint8_t junk[] = {0x41, 0x00, 0x7F, 0xFF, 0x13, 0x37, 0x99,
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  std::memcpy(m.data() + 8 + 10, junk, sizeof junk);
  Bytes reply = RoundTrip(m);
  EXPECT_EQ(exec_.calls, 1);
  EXPECT_EQ(seen_.calls, 0);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(vt4::protocol::LoadI32(reply.data() + 4), 0);
}

TEST_F(Vt4ServerTest, LongRequestSpillsAndArrivesAsOneBlock) {
  Make();
  Start();
  std::vector<uint8_t> image(200000 - 46 - 2 * 8);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i ^ (i >> 8));
  Bytes m;
  ASSERT_TRUE(vt4::protocol::BuildExecRequest(vt4::protocol::kSourceImageBytes, image.data(),
                                              image.size(), u"", u"cmd=sepi", &m));
  ASSERT_EQ(m.size(), 200000u);
  Bytes reply = RoundTrip(m);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(exec_.size, 200000u);
  EXPECT_TRUE(exec_.zero_after);
  EXPECT_EQ(exec_.copy, m);
  ASSERT_EQ(exec_.spill_files.size(), 1u);
  const std::string prefix = "rb_" + std::to_string(getpid()) + "_";
  EXPECT_EQ(exec_.spill_files[0].rfind(prefix, 0), 0u);
  EXPECT_EQ(exec_.spill_files[0].substr(exec_.spill_files[0].size() - 4), ".tmp");
  ASSERT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_TRUE(SpillFiles().empty()) << "spill file outlived its context";
}

TEST_F(Vt4ServerTest, RequestInPiecesCompletesAtTheLastByte) {
  Make();
  Start();
  Bytes m;
  ASSERT_TRUE(vt4::protocol::BuildGetRequestCodePage(u"/img/b.jpg", u"cmd=gray", u"", 65001, &m));
  int fd = vt4::test::Connect(Port());
  for (size_t i = 0; i + 1 < m.size(); ++i) {
    ASSERT_TRUE(vt4::test::SendAll(fd, m.data() + i, 1));
    if (i % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(vt4::test::StaysOpen(fd, 50));
  EXPECT_EQ(seen_.calls, 0);
  ASSERT_TRUE(vt4::test::SendAll(fd, m.data() + m.size() - 1, 1));
  Bytes got;
  vt4::test::ReadUntilClosed(fd, &got);
  close(fd);
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.size, m.size());
}

TEST_F(Vt4ServerTest, ConnectionIdsIncreaseAndCarryTheAddress) {
  Make();
  Start();
  RoundTrip(Get());
  RoundTrip(Get());
  RoundTrip(Get());
  ASSERT_EQ(seen_.ids.size(), 3u);
  EXPECT_GE(seen_.ids[0], 1u);
  EXPECT_LT(seen_.ids[0], seen_.ids[1]);
  EXPECT_LT(seen_.ids[1], seen_.ids[2]);
  EXPECT_EQ(seen_.address, u"127.0.0.1");
  EXPECT_TRUE(seen_.had_snap);
}

// Contexts are pooled with their request information: each connection gets its own address,
// not the text of the one that used the context before.
TEST_F(Vt4ServerTest, PooledContextsCarryEachConnectionsOwnAddress) {
  Make("[Server]\nWorkThreadCount=3\nAccessPermit=127.0.0.0\n");  // all of 127/8
  Start();
  const Bytes m = Get();
  // One at a time, so each connection takes the context the previous one gave back.
  for (const char* from : {"127.0.0.1", "127.0.0.23", "127.1.2.3", "127.0.0.1"}) {
    CVt4Client client(-1, 10000);
    CCliRecvBuffer reply(CVt4Request::kGetReplyCapacity, 100);
    try {
      client.Connect("127.0.0.1", Port(), 0, from);
      client.Send(m.data(), m.size(), nullptr, 0, false);
      client.Receive(reply, 0, false);
      client.Close(true);
    } catch (uint32_t code) {
      ADD_FAILURE() << "from " << from << ": error " << code;
      continue;
    }
    EXPECT_EQ(ReplyReturnCode(reply), 0);
    std::lock_guard<std::mutex> g(seen_.lock);
    EXPECT_EQ(seen_.address, vt4::platform::FromUtf8(from));
  }
}

TEST_F(Vt4ServerTest, RefusedAddressIsLoggedAndGetsNoContext) {
  for (const char* permit :
       {"AccessPermit=10.1.2.3\n", "AccessPermit=\n", "AccessPermit=bad;999.1.1.1\n"}) {
    SCOPED_TRACE(permit);
    Make(std::string("[Server]\n") + permit);
    Start();
    const int before = vt4::test::OpenFdCount();
    int how = -1;
    Bytes got = RoundTrip(Get(), &how);
    EXPECT_TRUE(got.empty());
    EXPECT_NE(how, 2) << "a refused peer is disconnected at once";
    EXPECT_EQ(server_->created, 0);
    EXPECT_EQ(seen_.calls, 0);
    EXPECT_NE(LogText().find("# The connection from 127.0.0.1 was rejected.\r\n"),
              std::string::npos);
    EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
        << before << " before, now:\n"
        << vt4::test::OpenFds();
  }
}

TEST_F(Vt4ServerTest, WorkThreadCountIsClamped) {
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  struct Case {
    int configured;
    int expected;
  };
  const Case cases[] = {
      {0, std::clamp(cpus, 2, 32)}, {100, 32}, {-5, 2}, {1, 2}, {2, 2}, {7, 7}, {32, 32}, {33, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    Make("[Server]\nWorkThreadCount=" + std::to_string(c.configured) + "\nCpuMask=1\n");
    Start();
    EXPECT_EQ(server_->WorkerCount(), c.expected);
  }
  EXPECT_EQ(CVt4Server::ClampWorkerCount(0, 1), 2);
  EXPECT_EQ(CVt4Server::ClampWorkerCount(0, 64), 32);
}

TEST_F(Vt4ServerTest, IdleScanLeavesABusyConnectionAlone) {
  Make("[Server]\nWorkThreadCount=2\n", 20ms);
  Gate& gate = gate_;
  server_->Commands().Register(u"SLOW", std::make_unique<BlockingCommand>(&gate));
  Start();
  int busy = vt4::test::Connect(Port());
  ASSERT_TRUE(vt4::test::SendAll(busy, WithCommand(Get(), u"SLOW")));
  int silent = vt4::test::Connect(Port());
  ASSERT_TRUE(
      vt4::test::WaitFor([&] { return gate.Started() && server_->ConnectionCount() == 2; }));
  std::this_thread::sleep_for(50ms);  // both are now past the idle limit
  ScanTwice(1);                       // the silent one is gone; the busy one was never counted idle
  EXPECT_NE(vt4::test::ReadUntilClosed(silent, nullptr), 2);
  server_->CloseIdle();
  server_->CloseIdle();
  EXPECT_TRUE(vt4::test::StaysOpen(busy, 30));
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  gate.Release();
  Bytes got;
  vt4::test::ReadUntilClosed(busy, &got);
  EXPECT_EQ(vt4::protocol::ReadReplyText(got.data(), got.size()), u"done");
  EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  close(busy);
  close(silent);
}

TEST_F(Vt4ServerTest, StopWaitsForABusyWorkerAndKeepsItsCommand) {
  Make("[Server]\nWorkThreadCount=2\n", 900s, 30ms);
  Gate& gate = gate_;
  server_->Commands().Register(u"SLOW", std::make_unique<BlockingCommand>(&gate));
  Start();
  int fd = vt4::test::Connect(Port());
  ASSERT_TRUE(vt4::test::SendAll(fd, WithCommand(Get(), u"SLOW")));
  ASSERT_TRUE(vt4::test::WaitFor([&] { return gate.Started(); }));
  stop_.Set();
  ASSERT_TRUE(
      vt4::test::WaitFor([&] { return LogText().find("still busy") != std::string::npos; }));
  EXPECT_FALSE(server_->WaitMainThread(20));
  EXPECT_FALSE(gate.destroyed) << "the registry went while a command ran";
  gate.Release();
  Bytes got;
  vt4::test::ReadUntilClosed(fd, &got);
  close(fd);
  EXPECT_EQ(vt4::protocol::ReadReplyText(got.data(), got.size()), u"done");
  EXPECT_TRUE(server_->WaitMainThread(-1));
  EXPECT_TRUE(gate.destroyed);
  // Accepting has stopped with the accept threads.
  int late = vt4::test::Connect(Port());
  if (late >= 0) {
    EXPECT_TRUE(vt4::test::SendAll(late, Get()));
    EXPECT_EQ(seen_.calls, 0);
    close(late);
  }
}

TEST_F(Vt4ServerTest, EmptyReplyClosesWithoutAnswerAndBigReplyArrivesWhole) {
  Make();
  server_->Commands().Register(u"MUTE", std::make_unique<SilentCommand>());
  server_->Commands().Register(u"BIG", std::make_unique<BigReplyCommand>());
  Start();
  int how = -1;
  EXPECT_TRUE(RoundTrip(WithCommand(Get(), u"MUTE"), &how).empty());
  EXPECT_NE(how, 2);
  Bytes big = RoundTrip(WithCommand(Get(), u"BIG"));
  ASSERT_EQ(big.size(), 12u + 6 + (3u << 20));
  EXPECT_TRUE(vt4::protocol::IsReplyComplete(big.data(), big.size()));
  EXPECT_EQ(big.back(), uint8_t(((3u << 20) - 1) * 13));
}

TEST_F(Vt4ServerTest, ReplyBeingWrittenIsNotIdle) {
  Make("[Server]\nWorkThreadCount=2\n", 20ms);
  server_->Commands().Register(u"BIG", std::make_unique<BigReplyCommand>());
  Start();
  int fd = vt4::test::Connect(Port(), 4096);
  ASSERT_TRUE(vt4::test::SendAll(fd, WithCommand(Get(), u"BIG")));
  // The client does not read: the worker sits in Send while the scans run.
  ASSERT_TRUE(vt4::test::WaitFor([&] {
    bool busy = false;
    server_->Table().ForEach([&](CTcpContext* c) { busy |= c->Processing(); });
    return busy;
  }));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) server_->CloseIdle();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  Bytes got;
  vt4::test::ReadUntilClosed(fd, &got);
  close(fd);
  EXPECT_EQ(got.size(), 12u + 6 + (3u << 20));
  EXPECT_TRUE(vt4::protocol::IsReplyComplete(got.data(), got.size()));
}

TEST_F(Vt4ServerTest, MaintenanceTickScansAndCallsTheHooks) {
  Make("[Server]\nWorkThreadCount=2\n", 1ms, 20s, 5ms);
  std::atomic<int> evictions{0}, log_cleanups{0};
  server_->SetMaintenanceHooks({[&] { ++evictions; }, [&] { ++log_cleanups; }});
  Start();
  int fd = vt4::test::Connect(Port());
  EXPECT_NE(vt4::test::ReadUntilClosed(fd, nullptr), 2) << "idle connection closed by the ticks";
  EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_TRUE(vt4::test::WaitFor([&] { return evictions >= 2; }));
  EXPECT_EQ(log_cleanups, 0);
  close(fd);
}

TEST_F(Vt4ServerTest, RegistryIsFrozenOnceStarted) {
  Make();
  Start();
  EXPECT_FALSE(server_->Commands().Register(u"LATE", std::make_unique<SilentCommand>()));
  EXPECT_FALSE(server_->Start(&stop_));
}

// Hostile input: nothing is dispatched, the idle scan (or the peer) closes the connection, and
// descriptors, spill files and contexts all go.
TEST_F(Vt4ServerTest, BadInputLeavesNothingBehind) {
  Make("[Server]\nWorkThreadCount=2\n", 20ms);
  Start();
  const int before = vt4::test::OpenFdCount();
  auto header = [](int32_t version, int32_t body) {
    Bytes h = WithCommand(Bytes(36, 0), u"GET");
    std::memcpy(h.data(), vt4::protocol::kMagic, 4);
    vt4::protocol::StoreI32(h.data() + 4, version);
    vt4::protocol::StoreI32(h.data() + 32, body);
    return h;
  };
  const Bytes get = Get();
  Bytes one_extra = get;
  one_extra.push_back(0);
  Bytes never_ends = header(400, 1000000);
  never_ends.resize(200000, 'x');  // spills, then stops short
  Bytes huge = header(400, INT32_MAX);
  huge.resize(100000, 'y');
  Bytes negative = header(400, -8);
  negative.resize(300, 'z');
  struct Case {
    const char* name;
    Bytes bytes;
    bool reset;
  };
  const Case cases[] = {
      {"truncated header", Bytes(get.begin(), get.begin() + 20), false},
      {"negative body length", negative, false},
      {"huge body length", huge, false},
      {"body that never ends", never_ends, false},
      {"one byte too many", one_extra, false},
      {"reset mid-request", Bytes(get.begin(), get.begin() + 50), true},
      {"reset during a spill", never_ends, true},
  };
  std::vector<int> open;
  for (const Case& c : cases) {
    int fd = vt4::test::Connect(Port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(vt4::test::SendAll(fd, c.bytes)) << c.name;
    if (c.reset) {
      std::this_thread::sleep_for(10ms);
      vt4::test::ResetClose(fd);
    } else {
      open.push_back(fd);
    }
  }
  ASSERT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() <= open.size(); }));
  std::this_thread::sleep_for(40ms);
  ScanTwice();
  for (int fd : open) {
    EXPECT_NE(vt4::test::ReadUntilClosed(fd, nullptr), 2);
    close(fd);
  }
  EXPECT_EQ(seen_.calls, 0);
  EXPECT_TRUE(SpillFiles().empty());
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
}

TEST_F(Vt4ServerTest, BytesAfterTheRequestAreIgnored) {
  Make();
  Start();
  int fd = vt4::test::Connect(Port());
  ASSERT_TRUE(vt4::test::SendAll(fd, Get()));
  ASSERT_TRUE(vt4::test::WaitFor([&] { return seen_.calls == 1; }));
  vt4::test::SendAll(fd, "trailing", 8);  // the reply may already have closed the connection
  Bytes got;
  vt4::test::ReadUntilClosed(fd, &got);
  close(fd);
  EXPECT_EQ(vt4::protocol::ReadReplyText(got.data(), got.size()), u"/result/get.jpg");
  EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_EQ(seen_.calls, 1);
}

TEST_F(Vt4ServerTest, FloodOfConnectionsAllAnsweredNothingLeaks) {
  Make("[Server]\nWorkThreadCount=4\n");
  Start();
  const int before = vt4::test::OpenFdCount();
  constexpr int kClients = 300;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = vt4::test::Connect(Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const Bytes m = Get();
  for (int fd : fds) ASSERT_TRUE(vt4::test::SendAll(fd, m));
  int answered = 0;
  for (int fd : fds) {
    Bytes got;
    vt4::test::ReadUntilClosed(fd, &got);
    answered += vt4::protocol::IsReplyComplete(got.data(), got.size());
    close(fd);
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
}

}  // namespace

namespace {

Bytes Header(int32_t version, int32_t body, size_t size) {
  Bytes h(36, 0);
  std::memcpy(h.data(), vt4::protocol::kMagic, 4);
  for (size_t i = 0; i < 3; ++i) vt4::protocol::StoreU16(h.data() + 8 + 2 * i, u"GET"[i]);
  vt4::protocol::StoreI32(h.data() + 4, version);
  vt4::protocol::StoreI32(h.data() + 32, body);
  h.resize(size, 0);
  return h;
}

}  // namespace

// A request that can never be served is closed at once, while its client still holds the
// connection and without any idle scan; one that may still complete is waited for.
TEST_F(Vt4ServerTest, RequestThatCannotBecomeValidIsClosedAtOnce) {
  Make();
  Start();
  const int before = vt4::test::OpenFdCount();
  const Bytes get = Get();
  Bytes extra = get;
  extra.push_back('x');
  Bytes v7 = get;  // the right size for a 40-byte header
  vt4::protocol::StoreI32(v7.data() + 4, 7);
  v7.resize(v7.size() + 4, 0);
  const int32_t max_body_400 = INT32_MAX - 36, max_body_401 = INT32_MAX - 40;
  struct Case {
    const char* name;
    Bytes first, later;
    bool closed;
  };
  const Case cases[] = {
      {"negative body length", Header(400, -1, 36), {}, true},
      {"body length far below zero", Header(401, INT32_MIN, 40), {}, true},
      {"announced size above the limit (400)", Header(400, max_body_400 + 1, 36), {}, true},
      {"announced size above the limit (401)", Header(401, max_body_401 + 1, 40), {}, true},
      {"version 0", Header(0, 6, 46), {}, true},
      {"version 7 of the exact size", v7, {}, true},
      {"version 402, first 8 bytes only", Header(402, 6, 8), {}, true},
      {"one byte beyond the request", extra, {}, true},
      {"the rest and one byte more later", Bytes(get.begin(), get.begin() + 40),
       Bytes(get.begin() + 40, get.end()), true},
      {"truncated header", Header(400, 6, 20), {}, false},
      {"body still to come", Header(400, 1000, 100), {}, false},
      {"largest announced size (400)", Header(400, max_body_400, 36), {}, false},
      {"largest announced size (401)", Header(401, max_body_401, 40), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = vt4::test::Connect(Port());
    ASSERT_TRUE(vt4::test::SendAll(fd, c.first));
    if (!c.later.empty()) {
      EXPECT_TRUE(vt4::test::StaysOpen(fd, 30));
      Bytes rest = c.later;
      rest.push_back('x');
      ASSERT_TRUE(vt4::test::SendAll(fd, rest));
    }
    if (c.closed) {
      Bytes got;
      EXPECT_NE(vt4::test::ReadUntilClosed(fd, &got, 5000), 2);
      EXPECT_TRUE(got.empty()) << "no reply";
      EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
    } else {
      EXPECT_TRUE(vt4::test::StaysOpen(fd, 100));
      EXPECT_EQ(server_->ConnectionCount(), 1u);
    }
    close(fd);
    EXPECT_TRUE(vt4::test::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(seen_.calls, 0);
  EXPECT_TRUE(vt4::test::WaitFor([&] { return vt4::test::OpenFdCount() == before; }))
      << before << " before, now:\n"
      << vt4::test::OpenFds();
  Bytes ok = RoundTrip(get);
  EXPECT_EQ(vt4::protocol::ReadReplyText(ok.data(), ok.size()), u"/result/get.jpg");
}

// Thousands of refusals write a bounded number of lines, and the counts add up.
TEST_F(Vt4ServerTest, RefusedFloodWritesBoundedLinesWithCounts) {
  Make("[Server]\nAccessPermit=10.1.2.3\n");
  Start();
  constexpr int kRefusals = 3000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefusals; ++i) {
    int fd = vt4::test::Connect(Port());
    // The server's reset may come before connect returns: that one was refused too.
    if (fd < 0) {
      ASSERT_EQ(errno, ECONNRESET) << strerror(errno);
      continue;
    }
    vt4::test::ResetClose(fd);
  }
  // One more in a later window: once its own line is there, every earlier one was taken.
  std::this_thread::sleep_for(1100ms);
  const size_t lines_before = LogText().size();
  int last = vt4::test::Connect(Port());
  if (last >= 0) vt4::test::ResetClose(last);
  ASSERT_TRUE(vt4::test::WaitFor([&] {
    return LogText().find("# The connection from 127.0.0.1 was rejected.", lines_before) !=
           std::string::npos;
  }));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
          .count() +
      2;
  Stop();  // the stop reports what is still counted
  std::istringstream in(LogText());
  std::string line;
  uint64_t lines = 0, refusals = 0;
  while (std::getline(in, line)) {
    if (line.find(" # The connection from 127.0.0.1 was rejected.") != std::string::npos) {
      ++lines;
      ++refusals;
    } else if (size_t at = line.find(" more connections from 127.0.0.1 were rejected.");
               at != std::string::npos) {
      ++lines;
      refusals += std::stoull(line.substr(line.find("# ") + 2));
    }
  }
  EXPECT_EQ(refusals, uint64_t(kRefusals) + 1);
  EXPECT_LE(lines, uint64_t(seconds) * (CRefusalLog::kLinesPerAddress + 1));
}

namespace {

// The refusal lines of one log, written under a clock the test moves.
struct RefusalFixture {
  vt4::test::TempDir home;
  CDailyLog log;
  int64_t now_ms = 10'000;
  CRefusalLog refusals{log, [this] { return now_ms; }};
  RefusalFixture() { log.Open(home.path()); }
  std::vector<std::string> Lines() {
    std::ifstream in(log.CurrentPath());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (line.find("rejected") != std::string::npos) out.push_back(line.substr(9));
    return out;
  }
};

uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

}  // namespace

TEST(RefusalLog, AFewLinesPerAddressAndSecondThenACount) {
  RefusalFixture f;
  for (int i = 0; i < 10; ++i) f.refusals.Refused(Address("10.0.0.1"));
  f.refusals.Refused(Address("10.0.0.2"));
  f.refusals.Flush();  // the window has not passed: nothing yet
  EXPECT_EQ(f.Lines().size(), 4u);
  EXPECT_TRUE(f.refusals.Pending());
  f.now_ms += 1000;
  f.refusals.Refused(Address("10.0.0.1"));
  EXPECT_FALSE(f.refusals.Pending());
  const std::vector<std::string> expected = {
      "# The connection from 10.0.0.1 was rejected.\r",
      "# The connection from 10.0.0.1 was rejected.\r",
      "# The connection from 10.0.0.1 was rejected.\r",
      "# The connection from 10.0.0.2 was rejected.\r",
      "# 7 more connections from 10.0.0.1 were rejected.\r",
      "# The connection from 10.0.0.1 was rejected.\r",
  };
  EXPECT_EQ(f.Lines(), expected);
  f.now_ms += 5000;
  f.refusals.Flush();  // nothing was held back: no line
  EXPECT_EQ(f.Lines().size(), expected.size());
}

TEST(RefusalLog, ManyAddressesShareABoundedWindow) {
  RefusalFixture f;
  const size_t kAddresses = CRefusalLog::kAddressesPerWindow + 36;
  for (size_t a = 0; a < kAddresses; ++a)
    for (int i = 0; i < 5; ++i) f.refusals.Refused(htonl(0x0A000000u + uint32_t(a)));
  EXPECT_EQ(f.Lines().size(), size_t(CRefusalLog::kLinesPerWindow));
  f.now_ms += 1000;
  f.refusals.Flush();
  const std::vector<std::string> lines = f.Lines();
  // One count per tracked address, one for the rest.
  EXPECT_EQ(lines.size(), CRefusalLog::kLinesPerWindow + CRefusalLog::kAddressesPerWindow + 1);
  uint64_t total = 0;
  for (const std::string& l : lines) {
    if (l.rfind("# The connection", 0) == 0) {
      ++total;
    } else {
      total += std::stoull(l.substr(2));
    }
  }
  EXPECT_EQ(total, kAddresses * 5);
  EXPECT_NE(lines.back().find("more connections from other addresses were rejected."),
            std::string::npos);
}
