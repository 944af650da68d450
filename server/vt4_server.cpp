/*
 * Runs the request server's threads and carries a connection from admission to reply. The main
 * thread starts the accept, worker and maintenance threads, sleeps on the stop event and then ends
 * them in a fixed order. AcceptFilter judges the address, IsComplete and CannotComplete judge the
 * bytes received so far, and a worker takes the completed connection, dispatches its message,
 * sends the reply and posts the close. Hooks, counters and commands must be set before Start,
 * because the threads read them without a lock.
 */
#include "server/vt4_server.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "capture/page_snap_sync.h"
#include "metrics/service_stats.h"
#include "platform/event.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "config/config.h"

namespace vt4::server {

using capture::CPageSnapSync;
using config::CServiceConfig;
using protocol::CReplyBuffer;
using tcp::CRecvBuffer;
using tcp::CTcpContext;
using tcp::CTcpServer;

namespace {
// Connection ids are process-wide, like the spill-file numbers.
std::atomic<uint32_t> g_connection_ids{0};

// Bit i of the mask allows CPU i, so 0x5 gives CPUs 0 and 2. Mask 0 leaves the set empty and skips
// the call, which means no restriction.
void SetAffinity(std::thread& t, uint32_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 32; ++i)
    if (mask & (1u << i)) CPU_SET(i, &set);
  // A mask the system refuses leaves the thread where it was.
  if (CPU_COUNT(&set)) pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}
}  // namespace

CVt4Server::CVt4Server(uint16_t port, CServiceConfig& config, const CVt4ServerOptions& options)
    : CTcpServer(port, options.tcp),
      config_(config),
      options_(options),
      registry_(std::make_unique<CCommandRegistry>()),
      refusals_(config.Log()) {}

// A joinable main_ means nobody collected the thread through WaitMainThread. It has to be joined
// here, since destroying a joinable std::thread terminates the process; stop_ is set whenever
// main_ was started.
CVt4Server::~CVt4Server() {
  if (main_.joinable()) {
    stop_->Set();
    main_.join();
  }
  FreeRequestInfos();
}

// With 8 processors, a setting of 0 gives 8, 1 gives 2 and 100 gives 32. A negative setting also
// ends at 2.
int CVt4Server::ClampWorkerCount(int configured, int processors) {
  int n = configured == 0 ? processors : configured;
  if (n < 2) return 2;
  if (n > 32) return 32;
  return n;
}

// Only the pointer to the event is kept, so the event must outlive the threads. The thread is
// created last because it reads stop_ and main_done_ as soon as it runs.
bool CVt4Server::Start(platform::CEvent* stop_event) {
  if (main_.joinable() || !stop_event) return false;
  stop_ = stop_event;
  SetTempFolder(config_.TempFolder());
  registry_->Freeze();
  main_done_ = std::make_unique<platform::CEvent>(true, false);
  main_ = std::thread([this] { MainThread(); });
  return true;
}

// A timeout leaves the thread joinable, so the caller may wait again. A server that was never
// started, or was already joined, counts as ended.
bool CVt4Server::WaitMainThread(int timeout_ms) {
  if (!main_.joinable()) return true;
  if (!main_done_->Wait(timeout_ms)) return false;
  main_.join();
  return true;
}

void CVt4Server::MainThread() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const int n = ClampWorkerCount(config_.WorkThreadCount(), cpus > 0 ? int(cpus) : 1);
  worker_count_ = n;

  std::vector<std::thread> accept(size_t(std::clamp(options_.accept_threads, 1, 16)));
  for (auto& t : accept) t = std::thread([this] { RunAcceptThread(*stop_); });

  {
    // Set before the first worker exists: each worker subtracts itself when it leaves, and a later
    // assignment could overwrite that.
    platform::MutexLock g(workers_lock_);
    workers_running_ = n;
  }
  std::vector<std::thread> workers;
  workers.reserve(size_t(n));
  const uint32_t mask = uint32_t(config_.CpuMask());
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([this] { WorkerThread(); });
    SetAffinity(workers.back(), mask);
  }
  std::thread maintenance([this] { MaintenanceThread(); });

  stop_->Wait(-1);
  // The accept threads go first. Then one quit is posted per worker, since a worker leaves its
  // loop after taking a single kQuit.
  for (auto& t : accept) t.join();
  for (int i = 0; i < n; ++i) PostQuit();
  {
    platform::MutexLock g(workers_lock_);
    if (!workers_cv_.WaitFor(workers_lock_, options_.worker_wait,
                             [this]()
                                 VT4_REQUIRES(workers_lock_) { return workers_running_ == 0; }))
      config_.Log().WriteMessage(
          "# %d worker threads are still busy after the stop; waiting for them.\r\n",
          workers_running_);
  }
  // A busy worker still uses the registry, the configuration and this server: none of them may
  // go before it has ended.
  for (auto& t : workers) t.join();
  maintenance.join();
  // With every worker joined, no command can still be using a context or the registry. main_done_
  // is set last, so a waiter that sees it finds this clean-up finished.
  FreeRequestInfos();
  registry_->Clear();
  main_done_->Set();
}

void CVt4Server::WorkerThread() {
  // One capture state per worker, alive for the whole loop. A connection gets the pointer anew at
  // each dispatch, because it must name the worker now executing.
  CPageSnapSync snap{static_cast<uint32_t>(gettid()), config_};
  for (;;) {
    CTcpContext* c = nullptr;
    int code = GetCompletion(&c);
    if (code == kComplete) {
      // Null user data marks the first completed request of a connection; only then are the id and
      // address filled in.
      auto* info = static_cast<CRequestInfo*>(c->UserData());
      if (!info) {
        info = &static_cast<CVt4Context*>(c)->info;
        info->id = ++g_connection_ids;
        info->client_address.clear();
        // Dotted text is ASCII, which reads the same in every ANSI code page.
        for (const char* a = c->Address();
             *a && info->client_address.size() < CRequestInfo::kMaxAddressUnits; ++a)
          info->client_address.push_back(char16_t(static_cast<unsigned char>(*a)));
        c->SetUserData(info);
      }
      info->page_snap = &snap;
      const CRecvBuffer& b = c->Buffer();
      CRequestMessage message{b.Message(), size_t(b.Length())};
      CReplyBuffer reply;
      Dispatch(*info, message, reply);
      Send(c, reply.Data(), reply.Length(), false);
      PostClose(c);
    }
    // Each completion is finished here whatever its code, the quit one included, before the loop
    // may end.
    FinishCompletion(code, c);
    if (code == kQuit) break;
  }
  platform::MutexLock g(workers_lock_);
  if (--workers_running_ == 0) workers_cv_.NotifyAll();
}

// Wait returns true once the stop event is set, which ends the loop; a timeout is a tick. With the
// default 60 s period, eviction runs every 5 minutes and log clean-up once a day. The hooks run on
// this thread, so a slow one delays the next tick.
void CVt4Server::MaintenanceThread() {
  uint64_t m = 0;
  const int period = int(options_.maintenance_period.count());
  while (!stop_->Wait(period)) {
    ++m;
    CloseIdle();
    refusals_.Flush();
    if (m % 5 == 0 && hooks_.evict_cache) hooks_.evict_cache();
    if (m % 1440 == 0 && hooks_.remove_old_logs) hooks_.remove_old_logs();
    if (hooks_.every_period) hooks_.every_period();
  }
  refusals_.Flush(true);  // the counts of the last refusals before the stop
}

// Only the pointers are dropped. The information is a member of each context and goes with it.
void CVt4Server::FreeRequestInfos() {
  Table().ForEach([](CTcpContext* c) { c->SetUserData(nullptr); });
}

CTcpContext* CVt4Server::CreateContext() { return new CVt4Context(&BufferEnv()); }

void CVt4Server::Dispatch(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) {
  protocol::CommandName name = protocol::ReadCommandName(message.data);
  const metrics::Command counted = metrics::CServiceStats::CommandOf(name.view());
  if (stats_) {
    stats_->Request(counted, message.size);
    stats_->WorkStarted();
  }
  server::CVt4Command* command = registry_->Find(name.view());
  if (!command)
    reply.SetFailure(protocol::kRcNoCommand);
  else
    command->Execute(info, message, reply);
  if (!stats_) return;
  // The result code is read from offset 4, so a reply shorter than the header must not be read.
  stats_->WorkEnded();
  // An empty reply (the connection closes without one) counts under code "other".
  const int32_t code =
      reply.Length() >= protocol::kReplyHeaderSize ? protocol::LoadI32(reply.Data() + 4) : -1;
  stats_->Reply(counted, code, reply.Length());
}

void CVt4Server::OnClose(CTcpContext* c) {
  if (stats_) stats_->ConnectionClosed();
  // The information stays with the pooled context (its text keeps its room) for the next one.
  c->SetUserData(nullptr);
}

// A buffer already finished answers false, so the same message is not handed out twice. Fewer
// bytes than a header also give false, and the connection goes on receiving.
bool CVt4Server::IsComplete(CTcpContext* c) {
  CRecvBuffer& b = c->Buffer();
  if (b.Finished()) return false;
  uint8_t header[protocol::kRequestHeaderSize];
  if (!b.ReadAt(0, sizeof header, header)) return false;
  // A message of an unknown version is never served, whatever its length says.
  if (!protocol::IsRequestComplete(header, b.Length()) ||
      protocol::RequestCannotComplete(header, sizeof header, b.Length()))
    return false;
  return b.Finish();
}

// Passes on how many header bytes are filled, so a wrong version can be turned away before the
// full header arrives. The bytes of header beyond n are uninitialised.
bool CVt4Server::CannotComplete(CTcpContext* c) {
  const CRecvBuffer& b = c->Buffer();
  uint8_t header[protocol::kRequestHeaderSize];
  // The version is known from 8 bytes, the body length from the whole header.
  size_t n = b.Length() < sizeof header ? size_t(b.Length()) : sizeof header;
  if (!b.ReadAt(0, n, header)) return false;
  return protocol::RequestCannotComplete(header, n, b.Length());
}

// Admitting a client also flushes pending refusal counts, so they need not wait for the next tick.
// ConnectionOpened here is paired with ConnectionClosed in OnClose.
bool CVt4Server::AcceptFilter(uint32_t address) {
  if (config_.IpFilter().Match(address)) {
    if (refusals_.Pending()) refusals_.Flush();
    if (stats_) stats_->ConnectionOpened();
    return true;
  }
  refusals_.Refused(address);
  return false;
}

}  // namespace vt4::server
