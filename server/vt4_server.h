// The image service's request server: admits clients by address, recognises a complete request
// by its header, and hands it to the command registered under its name. It owns every server
// thread: one main thread, the accept threads (AcceptThreadCount), the workers and the maintenance
// thread.
//
// Use from the service start sequence:
//   CVt4Server server(config.Port(), config);          // listening socket bound
//   server.Commands().Register(u"GET", std::make_unique<handlers::CGetHandler>(...));
//   server.SetMaintenanceHooks({.evict_cache = ..., .remove_old_logs = ...});
//   server.Start(&stop_event);
//   ... stop_event.Set() by the stop request ...
//   server.WaitMainThread(-1);                          // threads ended, registry destroyed
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/command.h"
#include "server/command_registry.h"
#include "server/refusal_log.h"
#include "server/request_info.h"
#include "tcp/tcp_server.h"

namespace vt4::metrics {
class CServiceStats;
}  // namespace vt4::metrics
namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::server {

// A connection of the request server: its request information lives in the context, which the
// server pools, so admitting a connection allocates nothing. The worker that completes the
// first request fills it and points the user data at it; OnClose clears the pointer.
class CVt4Context : public tcp::CTcpContext {
 public:
  using tcp::CTcpContext::CTcpContext;
  CRequestInfo info;
};

struct CVt4ServerOptions {
  tcp::CTcpServerOptions tcp;
  // How long the stop waits for busy workers before it says so in the log (it then keeps
  // waiting: the objects a busy command uses must outlive it).
  std::chrono::milliseconds worker_wait{20'000};
  // Period of the maintenance thread's tick (idle scan every tick, cache eviction every 5th,
  // log clean-up every 1440th).
  std::chrono::milliseconds maintenance_period{60'000};
  // Accept threads (AcceptThreadCount). Workers that finish a request accept the next
  // connection themselves, so these take only what arrives while every worker is busy.
  int accept_threads = config::CServiceConfig::kDefaultAcceptThreadCount;
};

// Periodic work the service owns; either may be empty.
struct CMaintenanceHooks {
  std::function<void()> evict_cache;
  std::function<void()> remove_old_logs;
  std::function<void()> every_period;  // at every tick, after the idle scan
};

class CVt4Server : public tcp::CTcpServer {
 public:
  CVt4Server(uint16_t port, config::CServiceConfig& config, const CVt4ServerOptions& options = {});
  // Stops the threads if the owner did not (sets the stop event), then frees what is left.
  ~CVt4Server() override;

  // Register commands before Start; the registry is frozen from then on.
  CCommandRegistry& Commands() { return *registry_; }
  void SetMaintenanceHooks(CMaintenanceHooks hooks) { hooks_ = std::move(hooks); }
  // Counters of requests, replies, bytes and connections; may stay null. Set before Start.
  void SetStats(metrics::CServiceStats* stats) { stats_ = stats; }

  // Keeps the stop event, sizes the receive buffers, copies the temporary folder and starts the
  // main thread. False when already started.
  bool Start(platform::CEvent* stop_event);
  // Waits for the main thread (-1: without limit); true when it has ended.
  bool WaitMainThread(int timeout_ms);
  // Worker count chosen by the main thread (0 before it ran).
  int WorkerCount() const { return worker_count_.load(); }
  // WorkThreadCount rule: 0 means |processors|; the result is clamped to 2..32.
  static int ClampWorkerCount(int configured, int processors);

  void OnClose(tcp::CTcpContext* c) override;
  // A CVt4Context; an override must return one (or a class derived from it).
  tcp::CTcpContext* CreateContext() override;
  bool IsComplete(tcp::CTcpContext* c) override;
  // Refused addresses are logged at most a few times a second each (CRefusalLog).
  bool AcceptFilter(uint32_t address) override;
  bool CannotComplete(tcp::CTcpContext* c) override;

  // Finds the command by the name at offset 8 and runs it; an unknown name gets code 100.
  void Dispatch(CRequestInfo& info, const CRequestMessage& message, protocol::CReplyBuffer& reply);

 private:
  void MainThread();
  void WorkerThread();
  void MaintenanceThread();
  void FreeRequestInfos();

  config::CServiceConfig& config_;
  CVt4ServerOptions options_;
  CMaintenanceHooks hooks_;
  metrics::CServiceStats* stats_ = nullptr;
  std::unique_ptr<CCommandRegistry> registry_;
  CRefusalLog refusals_;
  platform::CEvent* stop_ = nullptr;
  std::thread main_;
  std::unique_ptr<platform::CEvent> main_done_;
  std::atomic<int> worker_count_{0};

  platform::Mutex workers_lock_;
  platform::CondVar workers_cv_;
  int workers_running_ VT4_GUARDED_BY(workers_lock_) = 0;
};

}  // namespace vt4::server
