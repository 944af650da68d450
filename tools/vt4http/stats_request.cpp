/*
 * Builds a GET request with empty texts, writes STATS over its command field, and returns the
 * reply of one exchange as UTF-8.
 */
#include "tools/vt4http/stats_request.h"

#include "client/vt4_client.h"
#include "platform/text.h"
#include "protocol/protocol.h"

namespace vt4::tools::vt4http {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;
using client::ReplyText;

int32_t FetchServiceStats(const std::string& host, uint16_t port, int32_t timeout_seconds,
                          std::string* text) {
  text->clear();
  CVt4Request request;
  if (!request.BuildGet(u"", u"", u"")) return protocol::kRcStreamFailed;
  // The command field holds 12 UTF-16 units; the rest of it is zero already.
  constexpr char16_t kName[] = u"STATS";
  uint8_t* command = request.MutableData() + protocol::kCommandOffset;
  // Units 0 to 4 take the letters of STATS, each stored as two bytes; the remaining units are set
  // to zero.
  for (size_t i = 0; i < protocol::kCommandUnits; ++i)
    protocol::StoreU16(command + 2 * i, i < 5 ? uint16_t(kName[i]) : 0);
  CCliRecvBuffer buffer(65536, 100);
  const int32_t rc = Exchange(host, port, timeout_seconds, request, buffer);
  // On any other code |*text| stays empty, as cleared on entry.
  if (rc == 0) *text = platform::ToUtf8(ReplyText(buffer));
  return rc;
}

}  // namespace vt4::tools::vt4http
