// A reusable completion-style TCP server over one epoll instance. Accept threads admit
// connections; every connection is armed one-shot, so exactly one worker owns a connection's
// completion at a time; posted completions (quit, close, marker) travel through a queue woken by
// an eventfd. Workers pull classified completions with GetCompletion and end each one with
// FinishCompletion. The class knows nothing of the message format: derived servers supply the
// completeness test, the address filter and the per-connection data, and own the threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "tcp/recv_buffer.h"
#include "tcp/tcp_context.h"

namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::tcp {

struct CTcpServerOptions {
  std::string bind_address = "0.0.0.0";
  std::chrono::milliseconds idle_limit{900'000};
  std::chrono::milliseconds completion_wait{300'000};
  // How long a reply may make no progress (a peer that stopped reading) before Send gives up.
  std::chrono::milliseconds send_stall_limit{900'000};
  size_t reserve = 65536;  // receive buffer range, rounded up to whole pages
  int backlog = 4096;      // capped by the system's somaxconn
};

// The live connections by serial number. Split into shards, each with its own lock, so the
// accept threads and the workers rarely wait on each other.
class CConnectionTable {
 public:
  // Stores |c| under a new serial number and takes the table's reference.
  uint64_t Add(CTcpContext* c);
  // Removes |c|; true when it was there (the caller then owns the table's reference).
  bool Remove(CTcpContext* c);
  bool Contains(const CTcpContext* c) const;
  // The context for |serial| with one more reference, or null.
  CTcpContext* Acquire(uint64_t serial);
  size_t Size() const;
  // Runs |f| on every context, each under its shard's lock.
  template <class F>
  void ForEach(F f) {
    for (Shard& sh : shards_) {
      platform::MutexLock g(sh.lock);
      for (auto& [s, c] : sh.map) f(c);
    }
  }
  // Empties the table and gives back every context it held.
  std::vector<CTcpContext*> TakeAll();

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable platform::Mutex lock;
    std::unordered_map<uint64_t, CTcpContext*> map VT4_GUARDED_BY(lock);
  };
  Shard& ShardOf(uint64_t serial) { return shards_[serial % kShards]; }
  const Shard& ShardOf(uint64_t serial) const { return shards_[serial % kShards]; }
  Shard shards_[kShards];
  std::atomic<uint64_t> next_{0};
};

class CTcpServer {
 public:
  // Completion codes. The lock rule: GetCompletion returns kDrop (with a context), kClosed,
  // kIdle, kOverflow, kSpecial and kMarker with the context's lock held, and FinishCompletion
  // releases it. kComplete returns without it: the context's busy flag gives the worker the
  // connection until PostClose (or a receive-again Send). kQuit, kTimeout and kDrop without a
  // context hold nothing.
  enum : int {
    kComplete = 0,  // a complete message is ready
    kQuit = 1,      // an empty completion with no connection
    kDrop = 5,      // I/O failure, unknown connection (none given) or second idle sighting
    kClosed = 6,    // the peer closed or PostClose was called
    kIdle = 7,      // first idle sighting: the socket is closed, the context stays
    // Bytes after the finished message, no room could be made, or the bytes held can never
    // complete a message: the connection is closed at once.
    kOverflow = 9,
    kTimeout = 10,  // no completion within the completion wait
    kSpecial = 11,  // OnReceive asked for special handling
    kMarker = 12,   // PostMarker with marker value 1
  };
  // AcceptOne results.
  enum : int {
    kAccepted = 0,
    kStopRequested = 1,
    kAcceptFailed = 2,
    kRefused = 3,
    kAcceptAgain = 4
  };

  // Binds an IPv4 socket to the port and listens. Never fails: a server that is not listening
  // accepts nothing (its accept threads end on their first accept).
  explicit CTcpServer(uint16_t port, const CTcpServerOptions& options = {});
  // Destroys every remaining connection. Every thread using the server must have ended.
  virtual ~CTcpServer();
  CTcpServer(const CTcpServer&) = delete;
  CTcpServer& operator=(const CTcpServer&) = delete;

  // Writes a reply; on ENOBUFS/ENOMEM writes the rest again in pieces of at most 1 MiB.
  virtual bool Send(CTcpContext* c, const void* bytes, size_t count, bool receive_again);
  // Posts a close for |c|; a worker that was processing |c| gives it up with this call.
  virtual bool PostClose(CTcpContext* c);
  virtual bool PostMarker(CTcpContext* c, uintptr_t marker);
  // Idle scan: closes (first sighting) or destroys (second) every connection idle for longer
  // than the idle limit, all in one pass; never one a worker is processing.
  virtual void CloseIdle();
  virtual bool OnReceive(CTcpContext* c, bool* special);
  virtual void OnClose(CTcpContext* c);
  // Base test: the message ends with the terminator (CR LF).
  virtual bool IsComplete(CTcpContext* c);
  // Address in network byte order; the base admits everyone.
  virtual bool AcceptFilter(uint32_t address);
  virtual CTcpContext* CreateContext();
  // True when the bytes held can never become a complete message (run after every read that
  // did not complete one): the connection is closed at once, without a reply, so a hostile
  // packet costs no descriptor. The base never says so.
  virtual bool CannotComplete(CTcpContext* c);

  // One accept; kAcceptAgain when nothing was accepted but the thread should go on.
  int AcceptOne(const platform::CEvent& stop);
  // Accept thread body: accepts until the stop event or a failure.
  void RunAcceptThread(const platform::CEvent& stop);
  // Arms the next read of |c|.
  bool PostReceive(CTcpContext* c);
  // Waits for and classifies one completion. Every call must be followed by FinishCompletion
  // with the same code and context, on the same thread.
  int GetCompletion(CTcpContext** c) VT4_NO_THREAD_SAFETY_ANALYSIS;
  void FinishCompletion(int code, CTcpContext* c) VT4_NO_THREAD_SAFETY_ANALYSIS;
  // An empty completion without a connection: ends one worker.
  void PostQuit();

  bool Listening() const { return listening_; }
  uint16_t Port() const { return port_; }
  size_t ConnectionCount() const { return table_.Size(); }
  CConnectionTable& Table() { return table_; }
  const CRecvBufferEnv& BufferEnv() const { return env_; }
  std::chrono::milliseconds IdleLimit() const { return idle_limit_; }
  static int64_t NowMs();

 protected:
  // Only before any server thread starts.
  void SetTempFolder(const std::string& folder) { env_.temp_folder = folder; }

 private:
  struct Posted {
    int kind;  // 0 quit, 1 close, 2 marker
    uint64_t serial;
    uintptr_t marker;
  };
  // AcceptOne waiting in the accept threads' set when |in_set| (the stop is in it), else on the
  // listening socket and the stop together.
  int AcceptOne(const platform::CEvent& stop, bool in_set) VT4_NO_THREAD_SAFETY_ANALYSIS;
  // 0 a connection may be waiting, 1 stop, below 0 the wait failed.
  int WaitForAccept(const platform::CEvent& stop, bool in_set);
  void Post(const Posted& p);
  void PostAll(const Posted* p, size_t n);
  bool PopPosted(Posted* p);
  int HandlePosted(const Posted& p, CTcpContext** out) VT4_NO_THREAD_SAFETY_ANALYSIS;
  int HandleReadable(uint64_t serial, CTcpContext** out) VT4_NO_THREAD_SAFETY_ANALYSIS;
  // Reads what has arrived and classifies it; arms the next read when it must wait, so every
  // connection that is not being processed either waits in epoll (which reports the peer's
  // close) or is closed. kComplete leaves the context busy; kWaiting and kGiveUp are not
  // completions.
  enum : int { kWaiting = -1, kGiveUp = -2 };
  int ReadAvailable(CTcpContext* c) VT4_REQUIRES(c->lock_);
  int ClassifyClose(CTcpContext* c, uintptr_t marker);
  // Takes the accepted |fd| into the table (*out), or refuses it (kRefused) or finds no context
  // for it (kAcceptAgain); both close it.
  int Admit(int fd, const sockaddr_in& peer, bool registered, CTcpContext** out);
  // A connection taken from the listening socket by a worker and read at once: a completion
  // code as GetCompletion gives it, or -1 when there was none or it is not complete yet.
  int AcceptInWorker(CTcpContext** out) VT4_NO_THREAD_SAFETY_ANALYSIS;
  void CloseSocket(CTcpContext* c);
  bool Drain(CTcpContext* c);
  void Release(CTcpContext* c);
  CTcpContext* NewContext();

  // Terminator of the base completeness test.
  uint8_t terminator_[12] = {'\r', '\n'};
  size_t terminator_size_ = 2;
  std::chrono::milliseconds idle_limit_;
  std::chrono::milliseconds completion_wait_;
  std::chrono::milliseconds send_stall_limit_;
  CRecvBufferEnv env_;
  int epoll_ = -1;
  int post_event_ = -1;
  int listen_ = -1;
  int accept_set_ = -1;  // epoll set of the accept threads: the listening socket and the stop
  bool listening_ = false;
  uint16_t port_ = 0;
  CConnectionTable table_;
  std::atomic<bool> workers_accept_{false};  // accept threads run: workers may accept too

  platform::Mutex post_lock_;
  std::deque<Posted> posted_ VT4_GUARDED_BY(post_lock_);

  // Released contexts kept for the next accept, so a connection costs no mapping calls. Split
  // like the table: workers releasing and accept threads taking rarely meet on one lock.
  static constexpr size_t kPoolShards = 8;
  struct alignas(64) PoolShard {
    platform::Mutex lock;
    std::vector<CTcpContext*> contexts VT4_GUARDED_BY(lock);
  };
  PoolShard pool_[kPoolShards];
  std::atomic<size_t> pool_turn_{0};  // where the next accept starts looking
};

}  // namespace vt4::tcp
