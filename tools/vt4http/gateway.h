// vt4http's server: libmicrohttpd accepts and parses (keep-alive, a bounded connection count,
// an idle time-out, a bounded header size); each connection's thread drives the vintor4 filter
// through its ISAPI-shaped interface exactly as the Apache module does, and the file it maps
// is sent by us (standalone) or named to nginx with X-Accel-Redirect. A few server threads
// each serve many connections (epoll); a request that must wait on the service has its
// connection suspended and a worker does the exchange, so it holds up no other connection.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "isapi/filter.h"
#include "tools/vt4http/doc_path.h"
#include "tools/vt4http/exchange_workers.h"
#include "tools/vt4http/gateway_stats.h"
#include "tools/vt4http/head_deadline.h"
#include "tools/vt4http/log_limiter.h"

struct MHD_Daemon;

namespace vt4::tools::vt4http {

enum class AnswerMode { kStandalone, kNginx };

struct CGatewayOptions {
  std::string home;  // the vintor4 home whose vintor4.ini the filter reads (empty: VINTOR4_HOME)
  std::string root;  // document root
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  AnswerMode mode = AnswerMode::kStandalone;
  // Behind nginx: internal locations over the result cache folder and over the document root.
  std::string accel_cache = "/vt4-cache/";
  std::string accel_docs = "/vt4-docs/";
  std::string cache_folder;   // the folder accel_cache maps onto (empty: <home>/Cache)
  std::string cache_control;  // standalone: sent with every file when not empty
  unsigned max_connections = 1024;
  unsigned max_per_address = 0;  // connections from one client address; 0: no cap (behind nginx)
  unsigned idle_timeout_seconds = 30;
  unsigned head_timeout_seconds = 20;  // for the first request's head; 0: none
  unsigned threads = 0;  // server threads, each serving many connections; 0: a core each, 8 at most
  unsigned exchange_threads = 64;  // requests that wait on the service at one time
};

struct CRequest;

class CGateway {
 public:
  explicit CGateway(CGatewayOptions options);
  ~CGateway();  // Stop
  CGateway(const CGateway&) = delete;
  CGateway& operator=(const CGateway&) = delete;

  // False (and |*error| says why) when the root is no folder or the port cannot be bound.
  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  friend struct CGatewayCallbacks;
  // False when the request must wait on the service: FinishAndResume, on a worker, ends it.
  bool Begin(CRequest* r);
  void FinishAndResume(CRequest* r);
  // Answers with |mapped|, the physical path as the filter left it; true.
  bool Answer(CRequest* r, const std::string& mapped);
  void AnswerDocument(CRequest* r, const std::string& mapped, bool processed);
  // /metrics: the service's counters (when it answers) and ours; /healthz: 200 only when the
  // service answers.
  void AnswerMetrics(CRequest* r);
  void AnswerHealth(CRequest* r);

  CGatewayOptions options_;
  CDocRoot root_;
  std::string cache_text_, cache_real_;
  isapi::CVintorFilter filter_;
  MHD_Daemon* daemon_ = nullptr;
  CGatewayStats stats_;
  CHeadDeadline head_deadline_;
  CLogLimiter log_limiter_;
  CExchangeWorkers workers_;
  uint16_t port_ = 0;
};

}  // namespace vt4::tools::vt4http
