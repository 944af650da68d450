#include "tcp/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/event.h"

namespace vt4::tcp {

namespace {

constexpr uint64_t kPostKey = 0;  // epoll key of the posted-completion eventfd
constexpr size_t kMaxPooled = 256;
constexpr int kReadsPerTurn = 16;  // then the connection goes back to the end of the queue
constexpr size_t kSendPiece = 1 << 20;
constexpr int64_t kSendGraceMs = 36'000'000;  // the idle scan leaves a reply being written alone

// Closes made by a worker for the connection it holds are handed to that same worker's next
// GetCompletion rather than through the eventfd, which would wake a second thread for nothing.
struct LocalPosts {
  const CTcpServer* owner = nullptr;
  std::vector<uint64_t> closes;
};
thread_local LocalPosts tl_posts;
// The worker's last completion came from a connection it accepted itself.
thread_local bool tl_accepted = false;

void SetAbortive(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// ---- CTcpContext ----------------------------------------------------------------------------

CTcpContext::CTcpContext(const CRecvBufferEnv* env) : buffer_(env) {
  last_activity_ = CTcpServer::NowMs();
}

CTcpContext::~CTcpContext() {
  if (socket_ >= 0) close(socket_);
}

void CTcpContext::Reset() { buffer_.Reset(); }

// ---- CConnectionTable -----------------------------------------------------------------------

uint64_t CConnectionTable::Add(CTcpContext* c) {
  c->serial_ = ++next_;
  c->refs_.fetch_add(1);
  Shard& sh = ShardOf(c->serial_);
  platform::MutexLock g(sh.lock);
  sh.map.emplace(c->serial_, c);
  return c->serial_;
}

bool CConnectionTable::Remove(CTcpContext* c) {
  Shard& sh = ShardOf(c->serial_);
  platform::MutexLock g(sh.lock);
  auto it = sh.map.find(c->serial_);
  if (it == sh.map.end() || it->second != c) return false;
  sh.map.erase(it);
  return true;
}

bool CConnectionTable::Contains(const CTcpContext* c) const {
  const Shard& sh = ShardOf(c->serial_);
  platform::MutexLock g(sh.lock);
  auto it = sh.map.find(c->serial_);
  return it != sh.map.end() && it->second == c;
}

CTcpContext* CConnectionTable::Acquire(uint64_t serial) {
  Shard& sh = ShardOf(serial);
  platform::MutexLock g(sh.lock);
  auto it = sh.map.find(serial);
  if (it == sh.map.end()) return nullptr;
  it->second->refs_.fetch_add(1);
  return it->second;
}

size_t CConnectionTable::Size() const {
  size_t n = 0;
  for (const Shard& sh : shards_) {
    platform::MutexLock g(sh.lock);
    n += sh.map.size();
  }
  return n;
}

std::vector<CTcpContext*> CConnectionTable::TakeAll() {
  std::vector<CTcpContext*> all;
  for (Shard& sh : shards_) {
    platform::MutexLock g(sh.lock);
    for (auto& [s, c] : sh.map) all.push_back(c);
    sh.map.clear();
  }
  return all;
}

// ---- CTcpServer -----------------------------------------------------------------------------

int64_t CTcpServer::NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CTcpServer::CTcpServer(uint16_t port, const CTcpServerOptions& options)
    : idle_limit_(options.idle_limit),
      completion_wait_(options.completion_wait),
      send_stall_limit_(options.send_stall_limit),
      env_(CRecvBufferEnv::FromSystem(options.reserve, std::string())) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Edge-triggered: each post wakes one worker. A worker that finds more posts queued than it
  // takes wakes the next one itself, so none is left waiting and no herd is woken.
  post_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && post_event_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kPostKey;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, post_event_, &ev);
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return;
  int one = 1;
  // A restarted service must be able to bind again while old connections linger.
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, options.bind_address.c_str(), &a.sin_addr) != 1) return;
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  if (listen(listen_, options.backlog) != 0) return;
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listening_ = true;
  // The accept threads wait here. Edge-triggered: a new connection wakes one waiting thread,
  // which accepts until none is left, instead of every accept thread waking to find nothing.
  accept_set_ = epoll_create1(EPOLL_CLOEXEC);
  if (accept_set_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 0;
    if (epoll_ctl(accept_set_, EPOLL_CTL_ADD, listen_, &ev) != 0) {
      close(accept_set_);
      accept_set_ = -1;
    }
  }
}

CTcpServer::~CTcpServer() {
  for (CTcpContext* c : table_.TakeAll()) delete c;
  for (PoolShard& sh : pool_) {
    platform::MutexLock g(sh.lock);
    for (CTcpContext* c : sh.contexts) delete c;
    sh.contexts.clear();
  }
  if (accept_set_ >= 0) close(accept_set_);
  if (listen_ >= 0) close(listen_);
  if (post_event_ >= 0) close(post_event_);
  if (epoll_ >= 0) close(epoll_);
}

CTcpContext* CTcpServer::NewContext() {
  // Each accept starts at the next shard, so the accept threads take from all of them evenly.
  const size_t first = pool_turn_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < kPoolShards; ++i) {
    PoolShard& sh = pool_[(first + i) % kPoolShards];
    platform::MutexLock g(sh.lock);
    if (!sh.contexts.empty()) {
      CTcpContext* c = sh.contexts.back();
      sh.contexts.pop_back();
      return c;
    }
  }
  return CreateContext();
}

void CTcpServer::Release(CTcpContext* c) {
  if (c->refs_.fetch_sub(1) != 1) return;
  // Last reference: the context left the table and no completion holds it.
  if (c->socket_ >= 0) {
    close(c->socket_);
    c->socket_ = -1;
  }
  PoolShard& sh = pool_[c->serial_ % kPoolShards];
  c->Reset();
  c->user_data_ = nullptr;
  c->idle_mark_ = false;
  c->idle_count_ = 0;
  c->busy_ = false;
  c->replied_ = false;
  c->registered_ = false;
  c->serial_ = 0;
  if (c->Buffer().Valid()) {
    platform::MutexLock g(sh.lock);
    if (sh.contexts.size() < kMaxPooled / kPoolShards) {
      sh.contexts.push_back(c);
      return;
    }
  }
  delete c;
}

// ---- virtual defaults -----------------------------------------------------------------------

bool CTcpServer::OnReceive(CTcpContext* c, bool* special) {
  c->buffer_.AcceptAll();
  *special = false;
  return true;
}

void CTcpServer::OnClose(CTcpContext*) {}

bool CTcpServer::IsComplete(CTcpContext* c) {
  CRecvBuffer& b = c->buffer_;
  uint64_t len = b.Length();
  if (len < terminator_size_ || b.Finished()) return false;
  uint8_t tail[sizeof terminator_];
  if (!b.ReadAt(len - terminator_size_, terminator_size_, tail)) return false;
  if (std::memcmp(tail, terminator_, terminator_size_) != 0) return false;
  return b.Finish();
}

bool CTcpServer::AcceptFilter(uint32_t) { return true; }

CTcpContext* CTcpServer::CreateContext() { return new CTcpContext(&env_); }

bool CTcpServer::CannotComplete(CTcpContext*) { return false; }

// ---- accepting ------------------------------------------------------------------------------

int CTcpServer::AcceptOne(const platform::CEvent& stop) { return AcceptOne(stop, false); }

int CTcpServer::WaitForAccept(const platform::CEvent& stop, bool in_set) {
  if (!in_set) return platform::WaitAnyReadable({listen_, stop.fd()}, -1);
  epoll_event ev[2];
  for (;;) {
    int n = epoll_wait(accept_set_, ev, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    return stop.IsSet() ? 1 : 0;
  }
}

int CTcpServer::AcceptOne(const platform::CEvent& stop, bool in_set) {
  if (!listening_) return kAcceptFailed;
  // Under load connections are already waiting: take them first and wait only when none is.
  // The stop event is still looked at every few accepts, so a flood cannot hold a thread.
  thread_local unsigned streak = 0;
  if (++streak % 64 == 0 && stop.IsSet()) return kStopRequested;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && errno == EAGAIN) {
    streak = 0;
    int w = WaitForAccept(stop, in_set);
    if (w < 0) return kAcceptFailed;
    if (w == 1) return kStopRequested;
    len = sizeof peer;
    fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  if (fd < 0) {
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        return kAcceptAgain;  // the other thread took it, or that one peer failed
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for a while (a flood): pause instead of spinning, and
        // keep accepting once connections have gone.
        return stop.Wait(50) ? kStopRequested : kAcceptAgain;
      default:
        return kAcceptFailed;
    }
  }
  CTcpContext* c = nullptr;
  // Marked registered before the table makes it visible: a worker whose first read finds the
  // request still partial re-arms it with a modification.
  const int admitted = Admit(fd, peer, true, &c);
  if (admitted != kAccepted) return admitted;
  const uint64_t serial = c->serial_;
  // The accept thread only admits. The first read belongs to a worker, woken by epoll once
  // the bytes are there (at once under load, where the request arrives with the connection),
  // so accepting costs no read and no hand-off through the posted queue.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = serial;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    c->refs_.fetch_add(1);  // this thread's, as a completion's
    c->lock_.Lock();
    FinishCompletion(kDrop, c);
  }
  return kAccepted;
}

int CTcpServer::Admit(int fd, const sockaddr_in& peer, bool registered, CTcpContext** out) {
  if (!AcceptFilter(peer.sin_addr.s_addr)) {
    SetAbortive(fd);
    close(fd);
    return kRefused;
  }
  CTcpContext* c = NewContext();
  if (!c || !c->Buffer().Valid()) {
    delete c;
    SetAbortive(fd);
    close(fd);
    return kAcceptAgain;
  }
  c->socket_ = fd;
  c->address_value_ = peer.sin_addr.s_addr;
  inet_ntop(AF_INET, &peer.sin_addr, c->address_, sizeof c->address_);
  c->last_activity_ = NowMs();
  c->registered_ = registered;
  table_.Add(c);
  *out = c;
  return kAccepted;
}

int CTcpServer::AcceptInWorker(CTcpContext** out) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;  // none waiting, or a failure the accept threads deal with
  CTcpContext* c = nullptr;
  if (Admit(fd, peer, false, &c) != kAccepted) return -1;
  // Read at once, as epoll would have had the worker do: a request that is not all there yet
  // is armed in epoll like any other.
  return HandleReadable(c->serial_, out);
}

void CTcpServer::RunAcceptThread(const platform::CEvent& stop) {
  // The stop goes into the accept threads' wait set (once for all of them); without the set the
  // thread waits on both descriptors itself.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 1;
  const bool in_set =
      accept_set_ >= 0 &&
      (epoll_ctl(accept_set_, EPOLL_CTL_ADD, stop.fd(), &ev) == 0 || errno == EEXIST);
  workers_accept_.store(true, std::memory_order_relaxed);
  for (;;) {
    int r = AcceptOne(stop, in_set);
    if (r == kStopRequested || r == kAcceptFailed) break;
  }
  // Stopped: no worker takes a new connection either.
  workers_accept_.store(false, std::memory_order_relaxed);
}

bool CTcpServer::PostReceive(CTcpContext* c) {
  if (c->socket_ < 0) return false;
  epoll_event ev{};
  // EPOLLRDHUP: a peer that half-closes while its request is only partly read wakes a worker
  // at once, whose read of 0 bytes then closes the connection.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->serial_;
  if (epoll_ctl(epoll_, c->registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->socket_, &ev) == 0) {
    c->registered_ = true;
    return true;
  }
  // The connection can no longer be read: let a worker close it.
  Post(Posted{1, c->serial_, 0});
  return false;
}

// ---- posted completions ---------------------------------------------------------------------

void CTcpServer::Post(const Posted& p) { PostAll(&p, 1); }

void CTcpServer::PostAll(const Posted* p, size_t n) {
  if (n == 0) return;
  {
    platform::MutexLock g(post_lock_);
    posted_.insert(posted_.end(), p, p + n);
  }
  // One wake for the whole batch: the worker that takes one wakes the next while more wait.
  uint64_t one = 1;
  ssize_t w = write(post_event_, &one, sizeof one);
  (void)w;
}

bool CTcpServer::PopPosted(Posted* p) {
  bool more;
  {
    platform::MutexLock g(post_lock_);
    if (posted_.empty()) return false;
    *p = posted_.front();
    posted_.pop_front();
    more = !posted_.empty();
  }
  if (more) {
    uint64_t one = 1;
    ssize_t w = write(post_event_, &one, sizeof one);
    (void)w;
  }
  return true;
}

void CTcpServer::PostQuit() { Post(Posted{0, 0, 0}); }

bool CTcpServer::PostClose(CTcpContext* c) {
  if (!c) return false;
  c->busy_ = false;
  if (tl_posts.owner == this) {
    tl_posts.closes.push_back(c->serial_);
    return true;
  }
  Post(Posted{1, c->serial_, 0});
  return true;
}

bool CTcpServer::PostMarker(CTcpContext* c, uintptr_t marker) {
  if (!c) return false;
  Post(Posted{2, c->serial_, marker});
  return true;
}

int CTcpServer::ClassifyClose(CTcpContext* c, uintptr_t marker) {
  if (c->idle_mark_) return c->idle_count_ == 1 ? kIdle : kDrop;
  return marker == 1 ? kMarker : kClosed;
}

int CTcpServer::HandlePosted(const Posted& p, CTcpContext** out) {
  if (p.kind == 0) return kQuit;
  CTcpContext* c = table_.Acquire(p.serial);
  if (!c) return kDrop;  // no longer in the table: given as none
  c->lock_.Lock();
  if (c->busy_) {
    // An idle close that crossed the completion of a message: the worker now owns the
    // connection and closes it itself.
    c->lock_.Unlock();
    Release(c);
    return -1;
  }
  *out = c;
  return ClassifyClose(c, p.marker);
}

int CTcpServer::ReadAvailable(CTcpContext* c) {
  CRecvBuffer& b = c->buffer_;
  int retries = 0;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (b.Finished()) return kOverflow;
    size_t max = 0;
    uint8_t* dst = b.ReceiveSpace(&max);
    ssize_t n = recv(c->socket_, dst, max, 0);
    if (n > 0) {
      b.Advance(size_t(n));
      if (!b.EnsureSpace()) return kOverflow;
      c->last_activity_ = NowMs();
      bool special = false;
      if (OnReceive(c, &special) && IsComplete(c)) {
        c->idle_mark_ = false;
        c->idle_count_ = 0;
        c->busy_ = true;  // guards the connection from here until PostClose
        return kComplete;
      }
      if (special) return kSpecial;
      if (CannotComplete(c)) return kOverflow;
      continue;
    }
    if (n == 0) return ClassifyClose(c, 0);
    if (errno == EINTR) {
      --turn;
      continue;
    }
    if (errno == EAGAIN) break;
    if ((errno == ENOMEM || errno == ENOBUFS) && retries < 4) {
      ++retries;
      --turn;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return kDrop;
  }
  PostReceive(c);
  return kWaiting;
}

int CTcpServer::HandleReadable(uint64_t serial, CTcpContext** out) {
  CTcpContext* c = table_.Acquire(serial);
  if (!c) return kDrop;
  c->lock_.Lock();
  int code =
      (c->socket_ < 0 || c->busy_) ? kGiveUp : ReadAvailable(c);  // closed or owned meanwhile
  if (code == kComplete) c->lock_.Unlock();
  if (code < 0) {
    c->lock_.Unlock();
    Release(c);
    return -1;
  }
  *out = c;
  return code;
}

int CTcpServer::GetCompletion(CTcpContext** c) {
  *c = nullptr;
  if (tl_posts.owner != this) {
    // This thread served another server before: what it still held goes back to that one.
    if (tl_posts.owner)
      for (uint64_t s : tl_posts.closes)
        const_cast<CTcpServer*>(tl_posts.owner)->Post(Posted{1, s, 0});
    tl_posts.closes.clear();
    tl_posts.owner = this;
  }
  bool may_accept = true;  // once per call
  for (;;) {
    if (!tl_posts.closes.empty()) {
      uint64_t serial = tl_posts.closes.back();
      tl_posts.closes.pop_back();
      int code = HandlePosted(Posted{1, serial, 0}, c);
      if (code >= 0) return code;
      continue;
    }
    // Under load a worker done with one request takes the next connection from the listening
    // socket itself: the hand-off through epoll (an add, a wake-up and a removal at the close,
    // all under the set's one lock) is what limits accepting. After a connection taken so, the
    // set goes first, so what waits there is never starved by new connections.
    epoll_event ev;
    int n = 0;
    if (may_accept && workers_accept_.load(std::memory_order_relaxed)) {
      may_accept = false;
      if (tl_accepted) {
        tl_accepted = false;
        n = epoll_wait(epoll_, &ev, 1, 0);
      }
      if (n == 0) {
        int code = AcceptInWorker(c);
        if (code >= 0) {
          tl_accepted = true;
          return code;
        }
      }
    }
    if (n == 0) n = epoll_wait(epoll_, &ev, 1, int(completion_wait_.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kDrop;
    }
    if (n == 0) return kTimeout;
    if (ev.data.u64 == kPostKey) {
      uint64_t v;
      ssize_t r = read(post_event_, &v, sizeof v);
      (void)r;
      Posted p;
      if (!PopPosted(&p)) continue;
      int code = HandlePosted(p, c);
      if (code == kQuit) {
        // This worker ends: closes it still held go to the others.
        tl_posts.owner = nullptr;
        for (uint64_t s : tl_posts.closes) Post(Posted{1, s, 0});
        tl_posts.closes.clear();
      }
      if (code >= 0) return code;
      continue;
    }
    int code = HandleReadable(ev.data.u64, c);
    if (code >= 0) return code;
  }
}

void CTcpServer::CloseSocket(CTcpContext* c) {
  int fd = c->socket_;
  c->socket_ = -1;
  // Reset at once, unless a reply was written: an abortive close would throw away whatever of
  // it the kernel has not sent yet. The client resets the connection once it has the reply.
  if (!c->replied_) SetAbortive(fd);
  close(fd);
}

void CTcpServer::FinishCompletion(int code, CTcpContext* c) {
  if (!c) return;
  if (code == kComplete) {  // the worker gave the connection up with PostClose / Send
    Release(c);
    return;
  }
  if (code == kDrop || code == kClosed || code == kOverflow) {
    if (table_.Contains(c)) {
      if (c->socket_ >= 0) {
        OnClose(c);
        CloseSocket(c);
      }
      if (table_.Remove(c)) Release(c);  // the table's reference
    }
  } else if (code == kIdle) {
    if (c->socket_ >= 0) {
      OnClose(c);
      CloseSocket(c);
    }
  }
  c->lock_.Unlock();
  Release(c);
}

// ---- replies and idle scan ------------------------------------------------------------------

bool CTcpServer::Send(CTcpContext* c, const void* bytes, size_t count, bool receive_again) {
  bool ok = true;
  if (bytes && count > 0 && c->socket_ >= 0) {
    c->last_activity_ = NowMs() + kSendGraceMs;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t left = count;
    size_t piece = count;
    int stalls = 0;
    while (left && ok) {
      size_t n = left < piece ? left : piece;
      ssize_t w = send(c->socket_, p, n, MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        left -= size_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        // A peer that stops reading holds the worker no longer than the stall limit.
        pollfd pf{c->socket_, POLLOUT, 0};
        int r = poll(&pf, 1, int(send_stall_limit_.count()));
        if (r < 0 && errno == EINTR) continue;
        ok = r > 0 && !(pf.revents & (POLLERR | POLLHUP | POLLNVAL));
        continue;
      }
      if (w < 0 && (errno == ENOBUFS || errno == ENOMEM) && stalls < 8) {
        ++stalls;
        piece = kSendPiece;  // the rest goes in pieces the system can take
        continue;
      }
      ok = false;
    }
    if (ok) ok = Drain(c);
    c->last_activity_ = NowMs();
    c->replied_ = true;
  }
  if (receive_again) {
    c->busy_ = false;
    PostReceive(c);
  }
  return ok;
}

bool CTcpServer::Drain(CTcpContext* c) {
  // The kernel may still hold part of the reply it has not sent (a slow reader's window); a
  // closed socket would lose it. Wait until all of it has gone out, as long as it moves.
  int64_t last_progress = NowMs();
  int unsent_before = -1;
  for (;;) {
    int unsent = 0;
    if (ioctl(c->socket_, SIOCOUTQNSD, &unsent) != 0 || unsent == 0) return true;
    const int64_t now = NowMs();
    if (unsent != unsent_before) {
      unsent_before = unsent;
      last_progress = now;
    } else if (now - last_progress > send_stall_limit_.count()) {
      return false;
    }
    pollfd pf{c->socket_, POLLRDHUP, 0};
    if (poll(&pf, 1, 2) > 0 && (pf.revents & (POLLERR | POLLHUP | POLLRDHUP))) return false;
  }
}

void CTcpServer::CloseIdle() {
  const int64_t now = NowMs();
  const int64_t limit = idle_limit_.count();
  std::vector<Posted> taken;
  table_.ForEach([&](CTcpContext* c) {
    if (c->busy_) return;
    if (now - c->LastActivity() <= limit) return;
    c->idle_count_.fetch_add(1);
    c->idle_mark_ = true;
    taken.push_back(Posted{1, c->serial_, 0});
  });
  PostAll(taken.data(), taken.size());
}

}  // namespace vt4::tcp
