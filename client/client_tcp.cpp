/*
 * Carries one request and its reply over a non-blocking IPv4 socket. Connect, Send and Receive try
 * the system call first or wait in Wait, which watches the socket and the abort event together
 * against a deadline. Failures leave through Fail, which stores the code and throws it; once a
 * socket is open, they go through CloseAndFail, so the object must be connected again before
 * further use. Receive asks the virtual IsComplete after each piece, which lets a derived class
 * decide where a message ends.
 */
#include "client/client_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client/cli_recv_buffer.h"
#include "platform/win_error.h"

namespace vt4::client {

namespace {

int64_t NowMs() {
  // The monotonic clock keeps a change of the system time from stretching or cutting a time-out.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr size_t kChunk = 16384;

}  // namespace

// ---- CClientProtocol ------------------------------------------------------------------------

CClientProtocol::CClientProtocol(int32_t default_timeout_ms)
    : default_timeout_(default_timeout_ms) {}

void CClientProtocol::SetTerminator(const void* bytes, size_t count) {
  // Anything beyond the 12 bytes of the field is cut off. A count of 0 skips the copy and leaves
  // no terminator, so Receive then reads until the peer closes.
  if (count > sizeof terminator_) count = sizeof terminator_;
  if (count) std::memcpy(terminator_, bytes, count);
  terminator_size_ = int32_t(count);
}

bool CClientProtocol::IsComplete(const uint8_t* data, size_t count) {
  if (terminator_size_ < 1 || count < size_t(terminator_size_)) return false;
  // Only the tail is compared, but over everything received so far, so a CR and LF that arrive in
  // separate pieces are still recognised.
  return std::memcmp(data + count - size_t(terminator_size_), terminator_,
                     size_t(terminator_size_)) == 0;
}

void CClientProtocol::Fail(uint32_t code) {
  last_error_ = code;
  throw code;
}

// ---- CClientTcpIp ---------------------------------------------------------------------------

CClientTcpIp::CClientTcpIp(int abort_fd, int32_t default_timeout_ms)
    : CClientProtocol(default_timeout_ms), abort_fd_(abort_fd) {}

CClientTcpIp::~CClientTcpIp() {
  // An owner that forgot Close must not leak the descriptor.
  Close(true);
}

CClientTcpIp::WaitResult CClientTcpIp::Wait(short events, int32_t timeout_ms, short* revents) {
  const int64_t deadline = NowMs() + timeout_ms;
  pollfd p[2] = {{socket_, events, 0}, {abort_fd_, POLLIN, 0}};
  const nfds_t n = abort_fd_ >= 0 ? 2 : 1;
  for (;;) {
    // The rest is worked out anew on each pass, so repeated signals cannot prolong the wait: after
    // 300 of 1,000 ms an interrupted poll goes on with 700.
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    int r = poll(p, n, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kWaitFailed;
    if (r == 0) return kTimedOut;
    // The abort is looked at first and wins even when the socket is ready as well.
    if (n == 2 && p[1].revents) return kAborted;
    if (revents) *revents = p[0].revents;
    // Ready also covers an error or hang-up, which poll reports unasked; the caller's next socket
    // call, or Connect's look at revents, finds out which.
    return kReady;
  }
}

uint32_t CClientTcpIp::WaitError(WaitResult r) const {
  switch (r) {
    case kAborted:
      return platform::kErrorOperationAborted;
    case kTimedOut:
      return platform::kErrorTimeout;
    default:
      // Reads the errno left by poll, so this must run straight after Wait, before another call
      // can change it.
      return platform::WsaErrorFromErrno(errno);
  }
}

void CClientTcpIp::CloseAndFail(uint32_t code, bool abortive) {
  // The code was worked out before this call, so a change of errno during the close does no harm.
  Close(abortive);
  Fail(code);
}

bool CClientTcpIp::Connect(const std::string& host, uint16_t port, int32_t timeout_ms,
                           const std::string& local_address) {
  if (timeout_ms == 0) timeout_ms = default_timeout_;
  last_error_ = 0;
  // Drops a connection left from earlier use, so one object can connect repeatedly.
  Close(true);
  bool has_letter = false;
  for (char ch : host) has_letter |= std::isalpha(static_cast<unsigned char>(ch)) != 0;
  if (has_letter) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      uint32_t code = rc != 0 ? platform::WsaErrorFromGai(rc) : platform::kWsaHostNotFound;
      if (res) freeaddrinfo(res);
      Fail(code);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, server_address_, sizeof server_address_);
    freeaddrinfo(res);
  } else {
    // Text that does not fit the address field cannot be an IPv4 address.
    if (host.size() >= sizeof server_address_) Fail(platform::kWsaEinval);
    std::memcpy(server_address_, host.c_str(), host.size() + 1);
  }
  port_ = port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_aton(server_address_, &to.sin_addr) == 0) Fail(platform::kWsaEinval);

  // Non-blocking, so that connect returns at once with EINPROGRESS and the time-out and abort
  // event apply to the wait for it.
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) Fail(platform::WsaErrorFromErrno(errno));
  if (!local_address.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_aton(local_address.c_str(), &local.sin_addr) == 0)
      CloseAndFail(platform::kWsaEinval, false);
    // The port stays 0, which lets the system choose the local port.
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      CloseAndFail(platform::WsaErrorFromErrno(errno), false);
  }
  if (connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) CloseAndFail(platform::WsaErrorFromErrno(errno), false);
  short revents = 0;
  WaitResult w = Wait(POLLOUT, timeout_ms, &revents);
  if (w != kReady) CloseAndFail(WaitError(w), false);
  // Writable without an error or hang-up is connected; only a failure needs its code asked.
  if (!(revents & (POLLERR | POLLHUP))) return true;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) CloseAndFail(platform::WsaErrorFromErrno(err), false);
  return true;
}

void CClientTcpIp::Close(bool abortive) {
  if (socket_ < 0) return;
  // Lingering is off unless asked for here, so only the abortive close needs a call.
  if (abortive) {
    // Lingering for 0 seconds makes close reset the connection and discard unsent data instead of
    // closing in the normal way.
    linger l{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(socket_);
  // Marks the object as unconnected, so a second Close, such as the destructor's, does nothing.
  socket_ = -1;
}

bool CClientTcpIp::Send(const void* data, size_t count, size_t* sent, int32_t timeout_ms,
                        bool abortive) {
  if (timeout_ms == 0) timeout_ms = default_timeout_;
  last_error_ = 0;
  size_t done = 0;
  if (sent) *sent = 0;
  if (socket_ < 0) Fail(platform::kWsaEnotsock);
  const auto* p = static_cast<const uint8_t*>(data);
  while (done < count) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process.
    ssize_t w = send(socket_, p + done, count - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += size_t(w);
      // Kept up to date after each part, so the caller knows how much was accepted even when a
      // later step throws.
      if (sent) *sent = done;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // Each wait gets the full time-out again, so it limits a stall and not the whole transfer. A
      // failed wait resets the connection whatever |abortive| says.
      WaitResult r = Wait(POLLOUT, timeout_ms);
      if (r != kReady) CloseAndFail(WaitError(r), true);
      continue;
    }
    CloseAndFail(platform::WsaErrorFromErrno(errno), abortive);
  }
  return true;
}

bool CClientTcpIp::Receive(CCliRecvBuffer& buffer, int32_t timeout_ms, bool abortive) {
  if (timeout_ms == 0) timeout_ms = default_timeout_;
  last_error_ = 0;
  if (socket_ < 0) Fail(platform::kWsaEnotsock);
  uint8_t chunk[kChunk];
  // A reply is rarely there the moment its request has gone: wait first rather than pay for a
  // read that finds nothing.
  if (buffer.Used() == 0) {
    WaitResult r = Wait(POLLIN, timeout_ms);
    if (r != kReady) CloseAndFail(WaitError(r), true);
  }
  for (;;) {
    ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
    if (n > 0) {
      try {
        buffer.Append(chunk, size_t(n));
      } catch (uint32_t code) {
        // Append throws without touching the connection; this closes it and stores the code as the
        // last error before throwing it on.
        CloseAndFail(code, true);
      }
      if (IsComplete(buffer.Data(), size_t(buffer.Used()))) return true;
      continue;
    }
    if (n == 0) {
      // The peer closed: a whole message needs no terminator, anything else was cut short.
      if (terminator_size_ != 0) CloseAndFail(platform::kWsaEshutdown, true);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      WaitResult r = Wait(POLLIN, timeout_ms);
      if (r != kReady) CloseAndFail(WaitError(r), true);
      continue;
    }
    CloseAndFail(platform::WsaErrorFromErrno(errno), abortive);
  }
}

bool CClientTcpIp::IsAlive() {
  if (socket_ < 0) {
    last_error_ = platform::kWsaEnotsock;
    return false;
  }
  pollfd p{socket_, POLLIN | POLLRDHUP, 0};
  // A time-out of 0 only takes a look and does not block.
  int r = poll(&p, 1, 0);
  if (r < 0) {
    last_error_ = platform::WsaErrorFromErrno(errno);
    return false;
  }
  if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    last_error_ = platform::kWsaEnotconn;
    return false;
  }
  int unread = 0;
  // Unread bytes also make the answer false, and the last error is left as it was.
  if (ioctl(socket_, FIONREAD, &unread) == 0 && unread > 0) return false;
  return true;
}

}  // namespace vt4::client
