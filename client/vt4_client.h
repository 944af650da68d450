// The message side of the client library: the client that knows when a service reply is whole,
// one request message, reading a reply, and the one request/reply exchange of both front ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/cli_recv_buffer.h"
#include "client/client_tcp.h"
#include "protocol/protocol.h"

namespace vt4::client {

// Complete when at least 12 bytes have arrived and the count equals BodyLength + 12. The CR LF
// terminator of the base stays, so a service that closes before that makes Receive fail
// with 10058.
class CVt4Client : public CClientTcpIp {
 public:
  using CClientTcpIp::CClientTcpIp;
  bool IsComplete(const uint8_t* data, size_t count) override;
};

// One request message (version 400), owning its bytes; the layout gives every field's offset.
class CVt4Request {
 public:
  // Initial receive-buffer sizes the callers use (growth 100 %).
  static constexpr int32_t kGetReplyCapacity = 4096;
  static constexpr int32_t kExecImageReplyCapacity = 524288;
  static constexpr int32_t kExecTextReplyCapacity = 1024;

  // False (and no message) when the texts would not fit the 32-bit length field.
  bool BuildGet(std::u16string_view path, std::u16string_view query, std::u16string_view agent);
  // |data_size| in bytes; for kinds 1 and 2 it includes the zero unit of the text.
  bool BuildExec(int16_t kind, const void* data, size_t data_size, std::u16string_view parameter,
                 std::u16string_view command_string);
  // Kinds 1 and 2: |text| sent as UTF-16 with its zero unit.
  bool BuildExecText(int16_t kind, std::u16string_view text, std::u16string_view parameter,
                     std::u16string_view command_string);

  const uint8_t* Data() const { return bytes_.data(); }
  uint8_t* MutableData() { return bytes_.data(); }
  int32_t Size() const { return int32_t(bytes_.size()); }
  bool Owned() const { return true; }
  const protocol::RequestLayout& Layout() const { return layout_; }
  void Free();

 private:
  protocol::Bytes bytes_;
  protocol::RequestLayout layout_;
};

// Connect, send the request, receive the reply into |buffer|, reset the connection. Returns the
// reply's ReturnCode (0 success, 100 ... from the service) or the transport's Windows/Winsock
// code (1460 time-out, 10058 reply cut short, 10061 refused, 11001 unknown host ...). Never
// throws; |buffer| holds whatever arrived. The request is freed afterwards.
int32_t Exchange(const std::string& host, uint16_t port, int32_t timeout_seconds,
                 CVt4Request& request, CCliRecvBuffer& buffer) noexcept;

// Reading a reply held in a receive buffer.
int32_t ReplyReturnCode(const CCliRecvBuffer& buffer);
// The GET body as UTF-16 text; empty for a reply of 12 bytes or less.
std::u16string ReplyText(const CCliRecvBuffer& buffer);
// The typed EXEC body; false when it is cut short or its Length lies.
bool ReplyExecBody(const CCliRecvBuffer& buffer, protocol::ExecReply* out);

}  // namespace vt4::client
