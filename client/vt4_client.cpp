/*
 * Ties the message format to the transport: requests are built into an owned block, sent by
 * Exchange, and the reply is read from the receive buffer. The layout work is left to the protocol
 * functions; this code handles ownership, time-outs and the turning of exceptions into return
 * codes.
 */
#include "client/vt4_client.h"

#include <limits>

#include "platform/win_error.h"

namespace vt4::client {

bool CVt4Client::IsComplete(const uint8_t* data, size_t count) {
  return protocol::IsReplyComplete(data, count);
}

bool CVt4Request::BuildGet(std::u16string_view path, std::u16string_view query,
                           std::u16string_view agent) {
  if (protocol::BuildGetRequest(path, query, agent, &bytes_, &layout_)) return true;
  // A failed build leaves an empty request, so neither an earlier message nor part of a new one
  // can be sent by mistake.
  Free();
  return false;
}

bool CVt4Request::BuildExec(int16_t kind, const void* data, size_t data_size,
                            std::u16string_view parameter, std::u16string_view command_string) {
  if (protocol::BuildExecRequest(kind, data, data_size, parameter, command_string, &bytes_,
                                 &layout_))
    return true;
  Free();
  return false;
}

bool CVt4Request::BuildExecText(int16_t kind, std::u16string_view text,
                                std::u16string_view parameter, std::u16string_view command_string) {
  protocol::Bytes data;
  protocol::AppendUtf16Text(text, &data);
  return BuildExec(kind, data.data(), data.size(), parameter, command_string);
}

void CVt4Request::Free() {
  // Swapping with a temporary gives the memory back, which clear() need not do.
  protocol::Bytes().swap(bytes_);
  layout_ = protocol::RequestLayout{};
}

int32_t Exchange(const std::string& host, uint16_t port, int32_t timeout_seconds,
                 CVt4Request& request, CCliRecvBuffer& buffer) noexcept {
  int32_t result;
  try {
    int64_t ms = int64_t(timeout_seconds) * 1000;
    // Worked out in 64 bits and capped: 3,000,000 s would be 3,000,000,000 ms, more than an
    // int32_t holds.
    if (ms > std::numeric_limits<int32_t>::max()) ms = std::numeric_limits<int32_t>::max();
    if (ms < 0) ms = 0;
    CVt4Client client(-1, int32_t(ms));
    // The time-out 0 here and below selects the client's default, set just above.
    client.Connect(host, port, 0, std::string());
    size_t sent = 0;
    client.Send(request.Data(), size_t(request.Size()), &sent, 0, false);
    // Appends to what |buffer| already holds, and completeness is judged over all of it, so a
    // reused buffer must be cleared first.
    client.Receive(buffer, 0, false);
    client.Close(true);
    result = ReplyReturnCode(buffer);
  } catch (uint32_t code) {
    result = int32_t(code);
  } catch (...) {
    // The function is noexcept, so an exception that got past this point would end the program.
    result = int32_t(platform::kErrorNotEnoughMemory);
  }
  request.Free();
  return result;
}

int32_t ReplyReturnCode(const CCliRecvBuffer& buffer) {
  protocol::ReplyHeader h;
  // A header that cannot be read gives the same code as a reply cut short.
  if (!protocol::ReadReplyHeader(buffer.Data(), size_t(buffer.Used()), &h))
    return int32_t(platform::kWsaEshutdown);
  return h.return_code;
}

std::u16string ReplyText(const CCliRecvBuffer& buffer) {
  // Passes Used(), not Capacity(): the bytes beyond it were never set.
  return protocol::ReadReplyText(buffer.Data(), size_t(buffer.Used()));
}

bool ReplyExecBody(const CCliRecvBuffer& buffer, protocol::ExecReply* out) {
  return protocol::ReadExecReply(buffer.Data(), size_t(buffer.Used()), out);
}

}  // namespace vt4::client
