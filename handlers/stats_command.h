// STATS: the service's counters since start as a text reply (the Prometheus text form), for
// monitoring. An extension beside GET and EXEC; like them it is served only to the addresses
// AccessPermit admits, and it reads no body.
#pragma once
#include <functional>

#include "server/command.h"

namespace vt4::cache {
class CResultCache;
}  // namespace vt4::cache
namespace vt4::metrics {
class CServiceStats;
}  // namespace vt4::metrics

namespace vt4::handlers {

class CVt4CmdStats : public server::CVt4Command {
 public:
  // |workers| tells the worker count when asked (the server chooses it when it starts).
  CVt4CmdStats(const metrics::CServiceStats& stats, const cache::CResultCache* cache,
               std::function<int()> workers)
      : stats_(stats), cache_(cache), workers_(std::move(workers)) {}
  void Execute(server::CRequestInfo& info, const server::CRequestMessage& message,
               protocol::CReplyBuffer& reply) override;

 private:
  const metrics::CServiceStats& stats_;
  const cache::CResultCache* cache_;
  std::function<int()> workers_;
};

}  // namespace vt4::handlers
