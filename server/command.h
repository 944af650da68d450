// The one interface between the request server and the commands it dispatches to.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/reply_buffer.h"
#include "server/request_info.h"

namespace vt4::server {

// A complete request exactly as received: header and body, |size| bytes, followed by one zero
// byte (data[size] == 0). Valid until Execute returns; long requests are a mapped temporary file.
struct CRequestMessage {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Commands carry no state of their own and run concurrently on several workers. Execute may
// block (image work, capture, impersonation) but never touches the connection; it leaves
// exactly one complete reply in |reply| (SetReply, SetFailure), or nothing, in which case the
// connection is closed without a reply. The command name has already been matched.
class CVt4Command {
 public:
  virtual ~CVt4Command() = default;
  virtual void Execute(CRequestInfo& info, const CRequestMessage& message,
                       protocol::CReplyBuffer& reply) = 0;
};

}  // namespace vt4::server
