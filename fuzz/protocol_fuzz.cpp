// A request as the service receives it: the bytes arrive in pieces in a small receive buffer
// (two pages, spilling to a file beyond that) with the completion and overrun tests after each
// piece, as the server runs them; then the header, the command name and the GET (400, 401) and
// EXEC bodies. What the readers accept is rebuilt and read again, which must give the same
// fields back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "protocol/protocol.h"
#include "tcp/recv_buffer.h"

using vt4::tcp::CRecvBuffer;
using vt4::tcp::CRecvBufferEnv;

using namespace vt4::protocol;

namespace {

const CRecvBufferEnv& Env() {
  static const CRecvBufferEnv* env =
      new CRecvBufferEnv(CRecvBufferEnv::FromSystem(2 * 4096, vt4::fuzz::Folder()));
  return *env;
}

// The server's receive loop over |data|, in pieces of a size the input's length picks. Returns
// the length of the finished message, or 0 when the request never completed (or overran).
uint64_t Receive(CRecvBuffer& b, const uint8_t* data, size_t size) {
  const size_t piece = 1 + (size * 37) % 5003;
  size_t at = 0;
  while (at < size) {
    if (b.Finished()) abort();
    size_t max = 0;
    uint8_t* dst = b.ReceiveSpace(&max);
    if (max == 0) abort();  // EnsureSpace always leaves room for the next read
    size_t n = std::min({max, piece, size - at});
    std::memcpy(dst, data + at, n);
    at += n;
    b.Advance(n);
    if (!b.EnsureSpace()) return 0;
    b.AcceptAll();
    if (b.Length() != at) abort();
    uint8_t header[kRequestHeaderSize];
    if (!b.ReadAt(0, sizeof header, header)) continue;
    if (IsRequestComplete(header, b.Length())) return b.Finish() ? b.Length() : 0;
    int64_t want = RequestTotalSize(header);
    if (want < 0 || b.Length() > uint64_t(want)) return 0;  // overrun: the server stops reading
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRecvBuffer buffer(&Env());
  if (!buffer.Valid()) abort();
  const uint64_t received = Receive(buffer, data, size);
  if (received) {
    // The finished message is the bytes sent, in one block, followed by a zero byte.
    if (received > size || std::memcmp(buffer.Message(), data, received) != 0 ||
        buffer.Message()[received] != 0)
      abort();
    GetRequest get;
    ExecRequest exec;
    (void)ReadGetRequest(buffer.Message(), size_t(received), &get);
    (void)ReadExecRequest(buffer.Message(), size_t(received), &exec);
  }
  buffer.Reset();

  // The readers again over an exact-size copy of all the bytes, so one byte too far is caught.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* m = copy.data();

  if (size >= kRequestHeaderSize) {
    int64_t want = RequestTotalSize(m);
    for (uint64_t held : {uint64_t(kRequestHeaderSize), uint64_t(size), uint64_t(size) + 1}) {
      bool complete = IsRequestComplete(m, held);
      if (complete != (want >= 0 && uint64_t(want) == held)) abort();
    }
    CommandName name = ReadCommandName(m);
    if (name.size > kCommandUnits) abort();
  }

  RequestHeader header;
  if (ReadRequestHeader(m, size, &header) && header.command.size() > kCommandUnits) abort();

  GetRequest get;
  if (ReadGetRequest(m, size, &get) && get.version == kVersionUtf16) {
    Bytes again;
    GetRequest back;
    if (!BuildGetRequest(get.path, get.query, get.agent, &again) ||
        !ReadGetRequest(again.data(), again.size(), &back) || back.path != get.path ||
        back.query != get.query || back.agent != get.agent)
      abort();
  } else if (ReadGetRequest(m, size, &get)) {
    // Code-page text must convert back unless the page cannot hold what was decoded.
    Bytes again;
    GetRequest back;
    if (BuildGetRequestCodePage(get.path, get.query, get.agent, uint32_t(get.code_page), &again) &&
        (!ReadGetRequest(again.data(), again.size(), &back) || back.path != get.path ||
         back.query != get.query || back.agent != get.agent))
      abort();
  }

  ExecRequest exec;
  if (ReadExecRequest(m, size, &exec)) {
    if (exec.data < m || exec.data + exec.data_size > m + size) abort();
    Bytes again;
    ExecRequest back;
    if (!BuildExecRequest(exec.kind, exec.data, exec.data_size, exec.parameter, exec.command_string,
                          &again) ||
        !ReadExecRequest(again.data(), again.size(), &back) || back.kind != exec.kind ||
        back.data_size != exec.data_size ||
        (exec.data_size && std::memcmp(back.data, exec.data, exec.data_size) != 0) ||
        back.parameter != exec.parameter || back.command_string != exec.command_string)
      abort();
  }

  std::u16string text;
  size_t next = 0;
  for (size_t offset : {size_t(0), size_t(1), kRequestHeaderSize, size})
    (void)ReadUtf16Text(m, size, offset, &text, &next);
  return 0;
}
