// STATS: the service's counters since start as a text reply (the Prometheus text form), for
// monitoring. An extension beside GET and EXEC; like them it is served only to the addresses
// AccessPermit admits, and it reads no body.
#pragma once
#include <functional>

#include "server/command.h"

class CResultCache;
namespace vt4metrics {
class CServiceStats;
}

namespace Vt4Command {

class CVt4CmdStats : public CVt4Command {
 public:
  // |workers| tells the worker count when asked (the server chooses it when it starts).
  CVt4CmdStats(const vt4metrics::CServiceStats& stats, const CResultCache* cache,
               std::function<int()> workers)
      : stats_(stats), cache_(cache), workers_(std::move(workers)) {}
  void Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) override;

 private:
  const vt4metrics::CServiceStats& stats_;
  const CResultCache* cache_;
  std::function<int()> workers_;
};

}  // namespace Vt4Command
