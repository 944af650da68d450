/*
 * Turns GET and EXEC requests and their replies into contiguous byte blocks and back. The builders
 * of messages with a body work out the full size first, refuse what the signed 32-bit length field
 * cannot hold, size the block once and then write header and fields at running offsets. The
 * request readers parse the header, bound themselves by the length it announces and walk the same
 * fields in the same order. Numbers and UTF-16 units are handled byte by byte, so a field may lie
 * at an odd offset.
 */
#include "protocol/protocol.h"

#include <limits>

#include "platform/text.h"

namespace vt4::protocol {
namespace {

// Lengths on the wire are signed 32-bit, so a whole message, header included, is held to
// 2147483647 bytes; the narrowing casts of sizes below rely on it.
constexpr size_t kMaxMessage = size_t(std::numeric_limits<int32_t>::max());

// A name longer than 11 units is cut so that the twelfth stays zero. |total| includes
// |header_size| and only the difference is sent: 48 with a 36-byte header goes out as 12.
void WriteRequestHeader(uint8_t* p, int32_t version, std::u16string_view command, size_t total,
                        size_t header_size) {
  std::memcpy(p, kMagic, 4);
  StoreI32(p + 4, version);
  // The units after the name are cleared: nothing of the sender's memory goes on the wire.
  std::memset(p + kCommandOffset, 0, kCommandUnits * 2);
  size_t units = command.size() < kCommandUnits - 1 ? command.size() : kCommandUnits - 1;
  for (size_t i = 0; i < units; ++i) StoreU16(p + kCommandOffset + 2 * i, command[i]);
  StoreI32(p + kBodyLengthOffset, int32_t(total - header_size));
}

// Writes 2 * (s.size() + 1) bytes; the caller must have made that room.
void PutUtf16(uint8_t* p, std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) StoreU16(p + 2 * i, s[i]);
  StoreU16(p + 2 * s.size(), 0);
}

void WriteReplyHeader(uint8_t* p, int32_t code, size_t body) {
  std::memcpy(p, kMagic, 4);
  StoreI32(p + 4, code);
  StoreI32(p + 8, int32_t(body));
}

}  // namespace

// |offset| is taken by value, so a caller may pass the same variable as start and as |next| to
// walk consecutive texts. On failure |out| is emptied and |next| keeps its value.
bool ReadUtf16Text(const uint8_t* p, size_t n, size_t offset, std::u16string* out, size_t* next) {
  out->clear();
  if (offset > n) return false;
  size_t i = offset;
  // The check above keeps n - i from wrapping. A single byte left at the end is no unit and cannot
  // end the text.
  while (n - i >= 2) {
    char16_t c = char16_t(p[i] | (p[i + 1] << 8));
    i += 2;
    if (c == 0) {
      if (next) *next = i;
      return true;
    }
    out->push_back(c);
  }
  out->clear();
  return false;
}

void AppendUtf16Text(std::u16string_view s, Bytes* out) {
  size_t at = out->size();
  out->resize(at + 2 * (s.size() + 1));
  PutUtf16(out->data() + at, s);
}

bool ReadRequestHeader(const uint8_t* p, size_t n, RequestHeader* out) {
  if (n < kRequestHeaderSize) return false;
  out->version = LoadI32(p + 4);
  out->command = std::u16string(ReadCommandName(p).view());
  out->body_length = LoadI32(p + kBodyLengthOffset);
  out->code_page = 0;
  // The first check covers 36 bytes and the code page occupies bytes 36 to 39, hence the second
  // one. When it fails, the other fields of |out| are already set.
  if (out->version != kVersionUtf16) {
    if (n < kRequestHeaderSizeCodePage) return false;
    out->code_page = LoadI32(p + kCodePageOffset);
  }
  return true;
}

CommandName ReadCommandName(const uint8_t* message) {
  CommandName name;
  // name.size is both index and result: "GET" stops at the zero unit with size 3, a name without
  // one at 12.
  for (; name.size < kCommandUnits; ++name.size) {
    const uint8_t* u = message + kCommandOffset + 2 * name.size;
    char16_t c = char16_t(u[0] | (u[1] << 8));
    if (c == 0) break;
    name.units[name.size] = c;
  }
  return name;
}

int64_t RequestTotalSize(const uint8_t* header36) {
  int32_t version = LoadI32(header36 + 4);
  int32_t body = LoadI32(header36 + kBodyLengthOffset);
  if (body < 0) return -1;
  // Summed in 64 bits, because the largest body, 2147483647, plus a 40-byte header is 2147483687
  // and would overflow int32_t.
  return int64_t(body) + int64_t(RequestHeaderSize(version));
}

// Under 8 bytes the version is not held yet, under 36 the body length is not, and false then means
// undecided. With version 400 and a body length of 10 the announced size is 46, so a |total| of 47
// gives true and 46 gives false.
bool RequestCannotComplete(const uint8_t* p, size_t n, uint64_t total) {
  if (n < 8) return false;
  const int32_t version = LoadI32(p + 4);
  if (version != kVersionUtf16 && version != kVersionCodePage) return true;
  if (n < kRequestHeaderSize) return false;
  const int64_t want = RequestTotalSize(p);
  return want < 0 || uint64_t(want) > kMaxRequestSize || total > uint64_t(want);
}

bool BuildGetRequest(std::u16string_view path, std::u16string_view query, std::u16string_view agent,
                     Bytes* out, RequestLayout* layout) {
  // The 3 counts the zero units. Path "/a", an empty query and agent "x" give 2 * (2 + 0 + 1 + 3)
  // = 12 body bytes, 48 in total, with the texts at 36, 42 and 44.
  size_t body = 2 * (path.size() + query.size() + agent.size() + 3);
  if (body > kMaxMessage - kRequestHeaderSize) return false;
  size_t total = kRequestHeaderSize + body;
  out->assign(total, 0);
  uint8_t* p = out->data();
  WriteRequestHeader(p, kVersionUtf16, u"GET", total, kRequestHeaderSize);
  RequestLayout l;
  l.body = l.path = kRequestHeaderSize;
  PutUtf16(p + l.path, path);
  l.query = l.path + 2 * (path.size() + 1);
  PutUtf16(p + l.query, query);
  l.agent = l.query + 2 * (query.size() + 1);
  PutUtf16(p + l.agent, agent);
  if (layout) *layout = l;
  return true;
}

bool BuildGetRequestCodePage(std::u16string_view path, std::u16string_view query,
                             std::u16string_view agent, uint32_t code_page, Bytes* out) {
  std::string parts[3];
  std::u16string_view texts[3] = {path, query, agent};
  size_t body = 0;
  // The texts are converted before the block is sized, since their byte counts are known only
  // then. An empty text skips conversion, so the page is checked separately; otherwise an unknown
  // page would pass when all three are empty.
  for (int i = 0; i < 3; ++i) {
    if (!texts[i].empty() && !platform::ToCodePage(texts[i], code_page, &parts[i])) return false;
    if (texts[i].empty() && !platform::CodePageKnown(code_page)) return false;
    body += parts[i].size() + 1;
  }
  if (body > kMaxMessage - kRequestHeaderSizeCodePage) return false;
  size_t total = kRequestHeaderSizeCodePage + body;
  out->assign(total, 0);
  uint8_t* p = out->data();
  WriteRequestHeader(p, kVersionCodePage, u"GET", total, kRequestHeaderSizeCodePage);
  StoreI32(p + kCodePageOffset, int32_t(code_page));
  size_t at = kRequestHeaderSizeCodePage;
  for (auto& s : parts) {
    std::memcpy(p + at, s.data(), s.size());
    at += s.size() + 1;  // zero byte already there
  }
  return true;
}

bool BuildExecRequest(int16_t kind, const void* data, size_t data_size,
                      std::u16string_view parameter, std::u16string_view command_string, Bytes* out,
                      RequestLayout* layout) {
  size_t strings = 2 * (parameter.size() + command_string.size() + 2);
  // Each part is limited by itself first, so that the sum cannot wrap even a 32-bit size_t before
  // it is compared.
  if (data_size > kMaxMessage || strings > kMaxMessage ||
      data_size + strings > kMaxMessage - kExecDataOffset)
    return false;
  size_t total = kExecDataOffset + data_size + strings;
  out->assign(total, 0);
  uint8_t* p = out->data();
  WriteRequestHeader(p, kVersionUtf16, u"EXEC", total, kRequestHeaderSize);
  RequestLayout l;
  l.body = l.source_kind = kRequestHeaderSize;
  StoreU16(p + l.source_kind, uint16_t(kind));
  l.data_length = l.source_kind + 2;
  StoreU32(p + l.data_length, uint32_t(data_size));
  l.data = kExecDataOffset;
  if (data_size) std::memcpy(p + l.data, data, data_size);
  // Data of 5 bytes with parameter "ab" and an empty command string puts the two texts at the odd
  // offsets 47 and 53, in a total of 55.
  l.parameter = l.data + data_size;
  PutUtf16(p + l.parameter, parameter);
  l.command_string = l.parameter + 2 * (parameter.size() + 1);
  PutUtf16(p + l.command_string, command_string);
  if (layout) *layout = l;
  return true;
}

bool ReadGetRequest(const uint8_t* message, size_t size, GetRequest* out) {
  RequestHeader h;
  if (!ReadRequestHeader(message, size, &h)) return false;
  // ReadRequestHeader has already made sure that |size| covers this header, so size - header
  // cannot wrap.
  size_t header = RequestHeaderSize(h.version);
  // Only the bytes the header announces and the message holds are read.
  if (h.body_length < 0 || size_t(h.body_length) > size - header) return false;
  size_t end = header + size_t(h.body_length);
  out->version = h.version;
  out->code_page = h.code_page;
  std::u16string* dst[3] = {&out->path, &out->query, &out->agent};
  size_t at = header;
  if (h.version == kVersionUtf16) {
    for (auto* d : dst)
      if (!ReadUtf16Text(message, end, at, d, &at)) return false;
    return true;
  }
  // Once |at| reaches |end| a further text is missing, not empty. The search stops at |end|, so a
  // zero byte past the announced body does not count as a terminator.
  for (auto* d : dst) {
    const void* zero = at < end ? std::memchr(message + at, 0, end - at) : nullptr;
    if (!zero) return false;
    size_t len = size_t(static_cast<const uint8_t*>(zero) - (message + at));
    d->clear();
    if (len &&
        !platform::FromCodePage(std::string_view(reinterpret_cast<const char*>(message + at), len),
                                uint32_t(h.code_page), d))
      return false;
    // An empty text needs no conversion, yet an unknown page is still refused, as in
    // BuildGetRequestCodePage.
    if (!len && !platform::CodePageKnown(uint32_t(h.code_page))) return false;
    at += len + 1;
  }
  return true;
}

bool ReadExecRequest(const uint8_t* message, size_t size, ExecRequest* out) {
  RequestHeader h;
  if (!ReadRequestHeader(message, size, &h)) return false;
  if (h.version != kVersionUtf16 || h.body_length < 0 ||
      size_t(h.body_length) > size - kRequestHeaderSize)
    return false;
  size_t end = kRequestHeaderSize + size_t(h.body_length);
  // The header check vouches for 36 bytes only. Kind and data size reach up to offset 42, and the
  // subtraction below would wrap with a smaller |end|.
  if (end < kExecDataOffset) return false;
  out->kind = LoadI16(message + kRequestHeaderSize);
  out->data_size = LoadU32(message + kRequestHeaderSize + 2);
  if (out->data_size > end - kExecDataOffset) return false;
  out->data = message + kExecDataOffset;
  size_t at = kExecDataOffset + out->data_size;
  return ReadUtf16Text(message, end, at, &out->parameter, &at) &&
         ReadUtf16Text(message, end, at, &out->command_string, &at);
}

void WriteFailureReply(int32_t code, uint8_t out[kReplyHeaderSize]) {
  WriteReplyHeader(out, code, 0);
}

Bytes BuildFailureReply(int32_t code) {
  Bytes b(kReplyHeaderSize);
  WriteFailureReply(code, b.data());
  return b;
}

bool BuildTextReply(std::u16string_view text, Bytes* out) {
  // The text "ok" gives a body of 2 * (2 + 1) = 6 bytes and a block of 18.
  size_t body = 2 * (text.size() + 1);
  if (body > kMaxMessage - kReplyHeaderSize) return false;
  out->assign(kReplyHeaderSize + body, 0);
  WriteReplyHeader(out->data(), kRcSuccess, body);
  PutUtf16(out->data() + kReplyHeaderSize, text);
  return true;
}

bool BuildCodePageTextReply(std::u16string_view text, uint32_t code_page, Bytes* out) {
  std::string s;
  if (!text.empty() && !platform::ToCodePage(text, code_page, &s)) return false;
  if (text.empty() && !platform::CodePageKnown(code_page)) return false;
  size_t body = s.size() + 1;
  if (body > kMaxMessage - kReplyHeaderSize) return false;
  // The zero fill supplies the terminator that the copy below leaves out.
  out->assign(kReplyHeaderSize + body, 0);
  WriteReplyHeader(out->data(), kRcSuccess, body);
  std::memcpy(out->data() + kReplyHeaderSize, s.data(), s.size());
  return true;
}

bool BuildTypedTextReply(std::u16string_view text, Bytes* out) {
  size_t body = 2 + 2 * (text.size() + 1);
  if (body > kMaxMessage - kReplyHeaderSize) return false;
  out->assign(kReplyHeaderSize + body, 0);
  WriteReplyHeader(out->data(), kRcSuccess, body);
  StoreU16(out->data() + kReplyHeaderSize, uint16_t(kBodyText));
  PutUtf16(out->data() + kReplyHeaderSize + 2, text);
  return true;
}

bool BuildTypedBinaryReply(const void* bytes, size_t count, Bytes* out) {
  // Compared by subtraction so that a huge |count| cannot wrap before the test.
  if (count > kMaxMessage - kReplyHeaderSize - 6) return false;
  size_t body = 6 + count;
  // Old bytes may survive resize in a reused block, but the writes below cover all of it.
  out->resize(kReplyHeaderSize + body);
  uint8_t* p = out->data();
  WriteReplyHeader(p, kRcSuccess, body);
  StoreU16(p + kReplyHeaderSize, uint16_t(kBodyBinary));
  StoreI32(p + kReplyHeaderSize + 2, int32_t(count));
  if (count) std::memcpy(p + kReplyHeaderSize + 6, bytes, count);
  return true;
}

bool ReadReplyHeader(const uint8_t* p, size_t n, ReplyHeader* out) {
  if (n < kReplyHeaderSize) return false;
  out->return_code = LoadI32(p + 4);
  out->body_length = LoadI32(p + 8);
  return true;
}

bool IsReplyComplete(const uint8_t* p, size_t n) {
  ReplyHeader h;
  if (!ReadReplyHeader(p, n, &h) || h.body_length < 0) return false;
  // Surplus bytes fail the test just as missing ones do.
  return uint64_t(h.body_length) + kReplyHeaderSize == n;
}

std::u16string ReadReplyText(const uint8_t* p, size_t n) {
  std::u16string s;
  for (size_t i = kReplyHeaderSize; i + 2 <= n; i += 2) {
    char16_t c = char16_t(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

bool ReadExecReply(const uint8_t* p, size_t n, ExecReply* out) {
  *out = ExecReply{};
  if (n <= kReplyHeaderSize) return true;
  if (n < kReplyHeaderSize + 2) return false;
  out->body_type = LoadI16(p + kReplyHeaderSize);
  if (out->body_type == kBodyText) {
    size_t next = 0;
    if (ReadUtf16Text(p, n, kReplyHeaderSize + 2, &out->text, &next)) return true;
    // ReadReplyText skips 12 bytes, so moving the start by 2 makes it begin at offset 14, behind
    // the body type; n - 2 keeps the same end.
    out->text = ReadReplyText(p + 2, n - 2);  // no terminator: take what is held
    return true;
  }
  // Every type other than text is read in the binary layout: a 4-byte length at offset 14 and the
  // bytes from 18. Bytes beyond that length are ignored, and |bytes| is valid only as long as |p|.
  if (n < kReplyHeaderSize + 6) return false;
  int32_t len = LoadI32(p + kReplyHeaderSize + 2);
  if (len < 0 || size_t(len) > n - kReplyHeaderSize - 6) return false;
  out->bytes = p + kReplyHeaderSize + 6;
  out->size = size_t(len);
  return true;
}

}  // namespace vt4::protocol
