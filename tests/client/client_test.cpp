// The client library against small loopback peers of the test's own: request layouts, buffer
// growth, every time-out and early close, the abort event and the exchange that never throws.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "client/vt4_client.h"
#include "platform/event.h"
#include "platform/win_error.h"

using vt4::client::CClientTcpIp;
using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Client;
using vt4::client::CVt4Request;
using vt4::client::Exchange;
using vt4::client::ReplyText;

namespace {

using vt4::protocol::Bytes;

// A listening socket on 127.0.0.1 and one thread that serves each accepted connection.
class Peer {
 public:
  using Handler = std::function<void(int fd)>;
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back. With a
  // null handler no thread starts, so connections stay in the queue and nobody accepts them. The
  // thread starts last, when fd_ and port_ are already set.
  explicit Peer(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (handler_) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the event wakes Serve, the join waits for a handler that may still be
  // running, and only then is the listening socket closed. A handler that never returns would hang
  // the test here, so the handlers' waits must end by a limit or by the client's close.
  ~Peer() {
    quit_.Set();
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  const vt4::platform::CEvent& quit() const { return quit_; }

 private:
  // Connections are served one after another on this single thread. Each is closed as soon as its
  // handler returns, so a handler that wants the connection to stay open has to block.
  void Serve() {
    for (;;) {
      if (vt4::platform::WaitAnyReadable({fd_, quit_.fd()}, -1) != 0) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handler_(c);
      close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  vt4::platform::CEvent quit_;
  std::thread thread_;
};

// Reads one request of the version-400 framing.
Bytes ReadRequest(int fd) {
  Bytes b;
  uint8_t buf[4096];
  // The body length sits at offset 32 of the 36-byte header, so the size test must come first. A
  // GET of 58 bytes stores 22 there, and the loop ends at 36 + 22. A close or an error ends it
  // earlier with whatever has arrived.
  while (b.size() < 36 || b.size() < 36 + size_t(vt4::protocol::LoadI32(b.data() + 32))) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    b.insert(b.end(), buf, buf + r);
  }
  return b;
}

// MSG_NOSIGNAL turns a write to a connection the client has already closed into an error;
// otherwise SIGPIPE would end the test program.
void SendBytes(int fd, const Bytes& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// Runs |f| and gives the code it threw (0 when it did not throw).
uint32_t Thrown(const std::function<void()>& f) {
  // Only a thrown uint32_t is caught. An exception of another type passes through and fails the
  // test.
  try {
    f();
  } catch (uint32_t code) {
    return code;
  }
  return 0;
}

uint16_t ClosedPort() {
  Peer p(nullptr);
  return p.port();  // nobody listens there once |p| is gone
}

TEST(ClientRequest, GetLayoutByteForByte) {
  CVt4Request r;
  ASSERT_TRUE(r.BuildGet(u"C:\\a.jpg", u"", u""));
  // The path has 8 UTF-16 units, 16 bytes. The fixed 42 bytes are the 36-byte header and three
  // 2-byte terminators, for path, query and agent.
  ASSERT_EQ(r.Size(), 42 + 2 * 8);
  const uint8_t* p = r.Data();
  // The bytes 0x90, 1 are the version 400, low byte first. The command name follows at offset 8 in
  // UTF-16.
  const uint8_t head[] = {'V', 'T', '4', 0, 0x90, 1, 0, 0, 'G', 0, 'E', 0, 'T', 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(p, head, sizeof head));
  for (int i = 16; i < 32; ++i) EXPECT_EQ(p[i], 0) << "unused command units are cleared";
  EXPECT_EQ(vt4::protocol::LoadI32(p + 32), r.Size() - 36);
  EXPECT_EQ(p[36], 'C');
  EXPECT_EQ(p[37], 0);
  for (int i = r.Size() - 4; i < r.Size(); ++i) EXPECT_EQ(p[i], 0);
  // The path takes 16 bytes and its terminator 2, so the query starts 18 bytes into the body. The
  // empty query is just a terminator, which puts the agent at 20.
  EXPECT_EQ(r.Layout().query, size_t(36 + 18));
  EXPECT_EQ(r.Layout().agent, size_t(36 + 20));
  EXPECT_TRUE(r.Owned());
}

TEST(ClientRequest, ExecLayouts) {
  struct Case {
    int16_t kind;
    Bytes data;
    std::u16string param, cmd;
    // The data starts at 42, after the header, a 2-byte kind and a 4-byte data length. Three bytes
    // of data put the parameter at 45, an odd offset, so its UTF-16 text cannot be assumed to be
    // aligned. The path of 10 units plus terminator takes 22 bytes.
    size_t parameter_at;
  };
  Bytes path;
  vt4::protocol::AppendUtf16Text(u"/srv/x.png", &path);
  const Case cases[] = {
      {3, Bytes{1, 2, 3}, u"", u"cmd=gray", 45},
      {3, Bytes{}, u"", u"", 42},
      {1, path, u"", u"cmd=thumb", 42 + 22},
      {2, path, u"w=800", u"", 42 + 22},
  };
  for (const Case& c : cases) {
    CVt4Request r;
    ASSERT_TRUE(r.BuildExec(c.kind, c.data.data(), c.data.size(), c.param, c.cmd));
    // For the first row this is 46 + 3 + 2 * 8 = 65 bytes. The 46 includes the terminators of both
    // texts.
    EXPECT_EQ(size_t(r.Size()), 46 + c.data.size() + 2 * (c.param.size() + c.cmd.size()));
    EXPECT_EQ(vt4::protocol::LoadI32(r.Data() + 32), r.Size() - 36);
    EXPECT_EQ(vt4::protocol::LoadI16(r.Data() + 36), c.kind);
    EXPECT_EQ(vt4::protocol::LoadU32(r.Data() + 38), c.data.size());
    EXPECT_EQ(r.Layout().parameter, c.parameter_at);
    EXPECT_EQ(std::u16string(vt4::protocol::ReadCommandName(r.Data()).view()), u"EXEC");
    vt4::protocol::ExecRequest e;
    ASSERT_TRUE(vt4::protocol::ReadExecRequest(r.Data(), size_t(r.Size()), &e));
    EXPECT_EQ(e.parameter, c.param);
    EXPECT_EQ(e.command_string, c.cmd);
  }
  CVt4Request t;
  ASSERT_TRUE(t.BuildExecText(1, u"/srv/x.png", u"", u"cmd=thumb"));
  // The data length counts the terminator of the text too, as in the rows above that pass the path
  // as raw bytes.
  EXPECT_EQ(vt4::protocol::LoadU32(t.Data() + 38), (10u + 1) * 2);
}

TEST(ClientRecvBuffer, Growth) {
  struct Case {
    int32_t initial, growth;
    size_t total, chunk;
    // The distinct capacities seen after each Append; an empty list means that the steps are not
    // checked, only the content.
    std::vector<int32_t> capacities;
  };
  // With 50 percent growth 4096 becomes 6144, 9216 and 13824. One Append of 10000 bytes may grow
  // more than once, but only the final 16384 is visible from outside.
  const Case cases[] = {
      {4096, 100, 10000, 1024, {4096, 8192, 16384}},
      {4096, 100, 10000, 10000, {4096, 16384}},
      {4096, 50, 10000, 1000, {4096, 6144, 9216, 13824}},
      {10, 100, 10, 10, {10, 20}},  // not below the capacity: grows
      {16, 0, 100, 7, {}},          // no growth percentage: still makes room
      {1, 1, 50, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.initial << "/" << c.growth << "/" << c.total);
    CCliRecvBuffer b(c.initial, c.growth);
    std::vector<int32_t> seen{b.Capacity()};
    std::vector<uint8_t> src(c.total);
    // 31 is odd, so 256 neighbouring positions all get different bytes and a shifted or lost piece
    // shows up in the comparison.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31);
    for (size_t at = 0; at < c.total; at += c.chunk) {
      b.Append(src.data() + at, std::min(c.chunk, c.total - at));
      if (b.Capacity() != seen.back()) seen.push_back(b.Capacity());
    }
    ASSERT_EQ(size_t(b.Used()), c.total);
    // The capacity stays strictly above the used size, which is why 10 bytes in a buffer of 10
    // make it grow to 20.
    EXPECT_GT(b.Capacity(), b.Used());
    EXPECT_EQ(0, std::memcmp(b.Data(), src.data(), c.total));
    if (!c.capacities.empty()) {
      EXPECT_EQ(seen, c.capacities);
    }
  }
}

TEST(ClientTransport, ConnectFailures) {
  CClientTcpIp refused(-1, 2000);
  EXPECT_EQ(Thrown([&] { refused.Connect("127.0.0.1", ClosedPort(), 0, ""); }),
            vt4::platform::kWsaEconnrefused);
  EXPECT_EQ(refused.LastError(), vt4::platform::kWsaEconnrefused);
  EXPECT_FALSE(refused.Connected());

  CClientTcpIp bad(-1, 2000);
  // Text made of digits and dots that is not a valid address fails at once as invalid and is not
  // looked up as a host name. The last argument, when not empty, must be an address too.
  EXPECT_EQ(Thrown([&] { bad.Connect("127.0.0.1.0.0.0.0.0.0.0.1", 80, 0, ""); }),
            vt4::platform::kWsaEinval);
  EXPECT_EQ(Thrown([&] { bad.Connect("300.1.2.3", 80, 0, ""); }), vt4::platform::kWsaEinval);
  EXPECT_EQ(Thrown([&] { bad.Connect("127.0.0.1", 80, 0, "not-an-address"); }),
            vt4::platform::kWsaEinval);
  EXPECT_FALSE(bad.Connected());
}

TEST(ClientTransport, ConnectThatNeverCompletesTimesOut) {
  // Nobody accepts and the queue is full: further connection attempts go unanswered.
  Peer stuck(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // The fillers must not block, because some of them will not complete either. Their results are
    // ignored; they only have to occupy the queue, and so they stay open until the check is done.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(stuck.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CClientTcpIp c(-1, 150);
  EXPECT_EQ(Thrown([&] { c.Connect("127.0.0.1", stuck.port(), 0, ""); }),
            vt4::platform::kErrorTimeout);
  EXPECT_FALSE(c.Connected());
  for (int fd : fillers) close(fd);
}

TEST(ClientTransport, NamesAreResolvedDigitsAreNot) {
  // The clients send nothing here, so ReadRequest returns only when Close(true) ends the
  // connection, and that frees the thread for the next client.
  Peer p([](int fd) { ReadRequest(fd); });
  CClientTcpIp byname(-1, 2000);
  ASSERT_NO_THROW(byname.Connect("localhost", p.port(), 0, ""));
  EXPECT_STREQ(byname.ServerAddress(), "127.0.0.1");
  byname.Close(true);
  CClientTcpIp bynumber(-1, 2000);
  ASSERT_NO_THROW(bynumber.Connect("127.0.0.1", p.port(), 0, "127.0.0.1"));
  EXPECT_STREQ(bynumber.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(bynumber.Port(), p.port());
  bynumber.Close(true);
}

TEST(ClientTransport, ReplyThatNeverComesTimesOut) {
  Peer p([](int fd) {
    ReadRequest(fd);
    // The client's close makes the socket readable, so this wait normally ends long before its 5
    // seconds.
    pollfd pf{fd, POLLIN, 0};
    poll(&pf, 1, 5000);  // hold the connection open until the client gives up
  });
  CVt4Client c(-1, 150);
  ASSERT_NO_THROW(c.Connect("127.0.0.1", p.port(), 0, ""));
  CVt4Request r;
  r.BuildGet(u"/a", u"", u"");
  size_t sent = 0;
  ASSERT_NO_THROW(c.Send(r.Data(), size_t(r.Size()), &sent, 0, false));
  EXPECT_EQ(sent, size_t(r.Size()));
  CCliRecvBuffer buf(4096, 100);
  EXPECT_EQ(Thrown([&] { c.Receive(buf, 0, false); }), vt4::platform::kErrorTimeout);
  // The time-out itself closes the connection, so no Close call is needed here.
  EXPECT_FALSE(c.Connected());
}

TEST(ClientTransport, PeerClosingEarly) {
  const Bytes partial = {'V', 'T', '4', 0, 0, 0};
  Peer p([&](int fd) {
    ReadRequest(fd);
    SendBytes(fd, partial);
    shutdown(fd, SHUT_WR);
  });
  struct Case {
    bool terminator;
    uint32_t code;
  };
  // With the default terminator check an end of stream before a complete reply is an error.
  // Without a terminator the end of stream is the normal end of the reply. Either way the six
  // bytes received stay in the buffer.
  for (const Case& k : {Case{true, vt4::platform::kWsaEshutdown}, Case{false, 0}}) {
    CVt4Client c(-1, 2000);
    if (!k.terminator) c.SetTerminator(nullptr, 0);
    c.Connect("127.0.0.1", p.port(), 0, "");
    CVt4Request r;
    r.BuildGet(u"/a", u"", u"");
    size_t sent;
    c.Send(r.Data(), size_t(r.Size()), &sent, 0, false);
    CCliRecvBuffer buf(4096, 100);
    EXPECT_EQ(Thrown([&] { c.Receive(buf, 0, false); }), k.code);
    EXPECT_EQ(buf.Used(), int32_t(partial.size()));
    c.Close(true);
  }
}

TEST(ClientTransport, ChunkedReplyEndsAtTheCompletingByte) {
  Bytes reply;
  vt4::protocol::BuildTextReply(u"/cache/0001/x.jpg", &reply);
  // The handler uses this flag and the reply by reference. Both are declared before the peer,
  // whose destructor joins the thread, so they outlive it.
  std::atomic<bool> client_done{false};
  Peer p([&](int fd) {
    ReadRequest(fd);
    // Pieces of five bytes split the header and even single UTF-16 characters, so completion has
    // to be judged on all bytes gathered so far.
    for (size_t i = 0; i < reply.size(); i += 5) {
      send(fd, reply.data() + i, std::min<size_t>(5, reply.size() - i), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The connection stays open: completion alone ends the receive.
    for (int i = 0; i < 5000 && !client_done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  CVt4Client c(-1, 3000);
  c.Connect("127.0.0.1", p.port(), 0, "");
  CVt4Request r;
  r.BuildGet(u"/a", u"", u"");
  size_t sent;
  c.Send(r.Data(), size_t(r.Size()), &sent, 0, false);
  // Starting at 4 bytes forces the buffer to grow while the header is still arriving.
  CCliRecvBuffer buf(4, 100);
  EXPECT_TRUE(c.Receive(buf, 0, false));
  // A client that waited for the close would reach its 3-second limit first, because the peer
  // holds the connection for at least 5 seconds.
  client_done = true;
  EXPECT_EQ(Bytes(buf.Data(), buf.Data() + buf.Used()), reply);
  EXPECT_EQ(ReplyText(buf), u"/cache/0001/x.jpg");
  c.Close(true);
}

TEST(ClientTransport, AbortEventEndsEveryWait) {
  Peer p([](int fd) {
    ReadRequest(fd);
    pollfd pf{fd, POLLIN, 0};
    poll(&pf, 1, 5000);
  });
  vt4::platform::CEvent abort;
  // The limit of 5 seconds is far above the 30 milliseconds before the abort, so the code thrown
  // tells the two apart.
  CVt4Client c(abort.fd(), 5000);
  c.Connect("127.0.0.1", p.port(), 0, "");
  CVt4Request r;
  r.BuildGet(u"/a", u"", u"");
  size_t sent;
  c.Send(r.Data(), size_t(r.Size()), &sent, 0, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    abort.Set();
  });
  CCliRecvBuffer buf(4096, 100);
  EXPECT_EQ(Thrown([&] { c.Receive(buf, 0, false); }), vt4::platform::kErrorOperationAborted);
  // The thread uses the event by reference and must be joined before either goes out of scope.
  setter.join();
  EXPECT_FALSE(c.Connected());
}

TEST(ClientTransport, CloseAndIsAlive) {
  // The two sides take turns through this counter: 1 lets the peer send its byte, 2 lets it go on
  // to recv, and the peer answers with 10 for a reset or 11 for anything else.
  std::atomic<int> step{0};
  Peer p([&](int fd) {
    while (step == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendBytes(fd, Bytes{1});
    while (step == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t b;
    // The client's abortive close reaches us as a reset.
    ssize_t r = recv(fd, &b, 1, 0);
    step = (r < 0 && errno == ECONNRESET) ? 10 : 11;
  });
  CClientTcpIp c(-1, 2000);
  c.Close(true);  // unconnected: nothing happens
  EXPECT_FALSE(c.Connected());
  c.Connect("127.0.0.1", p.port(), 0, "");
  EXPECT_TRUE(c.IsAlive());
  step = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // IsAlive is true only for an open connection with nothing to read, so an unexpected byte counts
  // against it.
  EXPECT_FALSE(c.IsAlive()) << "unread bytes are waiting";
  step = 2;
  c.Close(true);
  EXPECT_FALSE(c.Connected());
  for (int i = 0; i < 2000 && step < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(step, 10);

  Peer closer([](int fd) { shutdown(fd, SHUT_WR); });
  CClientTcpIp d(-1, 2000);
  d.Connect("127.0.0.1", closer.port(), 0, "");
  // This gives the peer's end of stream time to arrive. IsAlive then reports it by returning false
  // and setting LastError, without throwing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(d.IsAlive());
  EXPECT_EQ(d.LastError(), vt4::platform::kWsaEnotconn);
  d.Close(false);
}

TEST(ClientExchange, ResultsNeverThrow) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    // The result is 0 for success, the service's own code from the reply, or the transport error
    // that Receive would have thrown.
    int32_t expected;
  };
  const Case cases[] = {
      {"success",
       [](int fd) {
         ReadRequest(fd);
         Bytes r;
         vt4::protocol::BuildTextReply(u"/r.jpg", &r);
         SendBytes(fd, r);
       },
       0},
      {"service code",
       [](int fd) {
         ReadRequest(fd);
         SendBytes(fd, vt4::protocol::BuildFailureReply(105));
       },
       105},
      {"empty body",
       [](int fd) {
         ReadRequest(fd);
         // A reply with code 0 and no body is a success, not a missing answer.
         SendBytes(fd, vt4::protocol::BuildFailureReply(0));
       },
       0},
      {"cut short",
       [](int fd) {
         ReadRequest(fd);
         SendBytes(fd, Bytes{'V', 'T', '4', 0, 0});
         shutdown(fd, SHUT_WR);
       },
       int32_t(vt4::platform::kWsaEshutdown)},
      {"announces fewer bytes than sent",
       [](int fd) {
         ReadRequest(fd);
         Bytes r = vt4::protocol::BuildFailureReply(0);
         // The length field now says 2 while 4 bytes follow. The client does not take such a reply
         // as complete and goes on waiting. The poll below must outlast the client's limit, or the
         // client would see a close instead of a time-out.
         vt4::protocol::StoreI32(r.data() + 8, 2);
         r.insert(r.end(), {1, 2, 3, 4});
         SendBytes(fd, r);
         pollfd pf{fd, POLLIN, 0};
         poll(&pf, 1, 3000);
       },
       int32_t(vt4::platform::kErrorTimeout)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(c.serve);
    // A new request is built in each round because Exchange frees it.
    CVt4Request r;
    ASSERT_TRUE(r.BuildGet(u"/img/a.jpg", u"cmd=thumb", u"ua"));
    CCliRecvBuffer buf(CVt4Request::kGetReplyCapacity, 100);
    EXPECT_EQ(Exchange("127.0.0.1", p.port(), 1, r, buf), c.expected);
    EXPECT_EQ(r.Size(), 0) << "the request is freed after the exchange";
  }
  CVt4Request r;
  r.BuildGet(u"/a", u"", u"");
  CCliRecvBuffer buf(16, 100);
  // A failure to connect comes back as a result too, so callers need no try block for it.
  EXPECT_EQ(Exchange("127.0.0.1", ClosedPort(), 1, r, buf),
            int32_t(vt4::platform::kWsaEconnrefused));
}

}  // namespace
