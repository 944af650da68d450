// A reply as the client receives it: appended to the client's receive buffer in pieces (the
// sizes taken from the input's first byte), the completion test after each piece, then the
// return code, the GET text and the typed EXEC body.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/cli_recv_buffer.h"
#include "client/vt4_client.h"
#include "protocol/protocol.h"

using vt4::client::CCliRecvBuffer;
using vt4::client::CVt4Client;
using vt4::client::ReplyExecBody;
using vt4::client::ReplyReturnCode;
using vt4::client::ReplyText;

using namespace vt4::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  const int32_t growth = int32_t(data[0] >> 6) * 50;  // 0, 50, 100, 150 %
  ++data;
  --size;

  CCliRecvBuffer buffer(16, growth);
  CVt4Client client(-1, 1000);
  for (size_t at = 0; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    buffer.Append(data + at, n);
    (void)client.IsComplete(buffer.Data(), size_t(buffer.Used()));
  }
  if (size_t(buffer.Used()) != size) abort();

  // The readers over an exact-size copy, so one byte too far is caught.
  std::vector<uint8_t> copy(buffer.Data(), buffer.Data() + buffer.Used());
  (void)ReplyReturnCode(buffer);
  (void)ReplyText(buffer);
  ExecReply exec;
  (void)ReplyExecBody(buffer, &exec);

  ReplyHeader header;
  (void)ReadReplyHeader(copy.data(), copy.size(), &header);
  (void)IsReplyComplete(copy.data(), copy.size());
  (void)ReadReplyText(copy.data(), copy.size());
  if (ReadExecReply(copy.data(), copy.size(), &exec) && exec.bytes &&
      (exec.bytes < copy.data() || exec.bytes + exec.size > copy.data() + copy.size()))
    abort();
  return 0;
}
