/*
 * Renders the service counters as text, together with gauges read at the time of the request.
 * Without a cache its gauges are left untouched, and a reply that cannot be built or stored
 * becomes kRcStreamFailed.
 */
#include "handlers/stats_command.h"

#include "cache/result_cache.h"
#include "metrics/service_stats.h"
#include "platform/text.h"
#include "protocol/protocol.h"

namespace vt4::handlers {

using protocol::CReplyBuffer;
using server::CRequestInfo;
using server::CRequestMessage;

void CVt4CmdStats::Execute(CRequestInfo&, const CRequestMessage&, CReplyBuffer& reply) {
  metrics::ServiceGauges g;
  if (cache_) {
    g.cache_entries = cache_->EntryCount();
    const int64_t bytes = cache_->TotalBytes();
    // A negative total would turn into a huge unsigned number.
    g.cache_bytes = bytes > 0 ? uint64_t(bytes) : 0;
  }
  g.workers = workers_ ? workers_() : 0;
  g.resident_bytes = metrics::ResidentBytes();
  protocol::Bytes bytes;
  if (!protocol::BuildTextReply(platform::FromUtf8(stats_.Render(g)), &bytes) ||
      !reply.SetReply(bytes.data(), bytes.size()))
    reply.SetFailure(protocol::kRcStreamFailed);
}

}  // namespace vt4::handlers
