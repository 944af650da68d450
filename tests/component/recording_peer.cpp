/*
 * Runs a loopback server on its own thread that stores each request it reads and answers with
 * prepared bytes. The constructor starts Run, which takes one connection at a time and passes it
 * to Serve; Serve records the request, then sends, halves or withholds the reply. Both threads
 * share the mode, the reply and the request list under one mutex, and an eventfd wakes either poll
 * for shutdown. The free functions build reply bytes and take EXEC requests apart.
 */
#include "tests/component/recording_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "protocol/protocol.h"
#include "tests/common/net_util.h"

namespace vt4::test {

CRecordingPeer::CRecordingPeer() {
  listen_fd_ = ListenLoopback(&port_, 16);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Run polls both descriptors at once.
  thread_ = std::thread([this] { Run(); });
}

CRecordingPeer::~CRecordingPeer() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
  }
  // Joined before the descriptors are closed, since the thread still polls them.
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

void CRecordingPeer::SetMode(Mode mode, std::string reply) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
  reply_ = std::move(reply);
}

std::vector<std::string> CRecordingPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void CRecordingPeer::Run() {
  std::vector<int> held;  // silent connections, kept open until the peer stops
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    Mode mode;
    {
      std::lock_guard<std::mutex> lock(mu_);
      mode = mode_;
    }
    if (mode == kSilent)
      held.push_back(fd);
    else
      close(fd);
  }
  for (int fd : held) close(fd);
}

void CRecordingPeer::Serve(int fd) {
  std::string req;
  char buf[65536];
  size_t want = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Ten seconds without data, or a stop signal, leaves the request unrecorded.
    if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, size_t(n));
    if (req.size() >= protocol::kRequestHeaderSize && want == 0) {
      int64_t total = protocol::RequestTotalSize(reinterpret_cast<const uint8_t*>(req.data()));
      // A header that gives no valid size ends the reading, but the bytes received are still
      // recorded.
      if (total < 0) break;
      want = size_t(total);
    }
    if (want && req.size() >= want) break;
  }
  Mode mode;
  std::string reply;
  {
    // Recording comes before the reply, so a client that has its answer finds its request in
    // Requests(). The copies let the sending run without the lock.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    mode = mode_;
    reply = reply_;
  }
  if (mode == kSilent) return;
  if (mode == kCloseEarly) reply.resize(reply.size() / 2);
  size_t done = 0;
  while (done < reply.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t w = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += size_t(w);
  }
}

std::string ReplyBytes(int32_t code, const std::string& body) {
  std::string s(12, '\0');
  std::memcpy(s.data(), protocol::kMagic, 4);
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  protocol::StoreI32(p + 4, code);
  protocol::StoreU32(p + 8, uint32_t(body.size()));
  return s + body;
}

std::string BinaryBody(const std::string& bytes) {
  std::string s(6, '\0');
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  protocol::StoreU16(p, 2);
  protocol::StoreU32(p + 2, uint32_t(bytes.size()));
  return s + bytes;
}

std::string TextBody(const std::u16string& text) {
  std::string s(2, '\0');
  protocol::StoreU16(reinterpret_cast<uint8_t*>(s.data()), 1);
  for (char16_t c : text) {
    // Low byte first: U+D615 becomes 15 D6.
    s.push_back(char(c & 0xFF));
    s.push_back(char(c >> 8));
  }
  s.append(2, '\0');
  return s;
}

ExecFields ReadExec(const std::string& request) {
  ExecFields f;
  const auto* p = reinterpret_cast<const uint8_t*>(request.data());
  protocol::RequestHeader h;
  if (!protocol::ReadRequestHeader(p, request.size(), &h)) return f;
  f.command = h.command;
  protocol::ExecRequest e;
  if (!protocol::ReadExecRequest(p, request.size(), &e)) return f;
  f.kind = e.kind;
  f.data.assign(reinterpret_cast<const char*>(e.data), e.data_size);
  f.parameter = e.parameter;
  f.command_string = e.command_string;
  f.ok = true;
  return f;
}

}  // namespace vt4::test
