// The request and reply messages exchanged between the clients and the service: one request and
// one reply per connection, little-endian headers that carry the length of what follows.
// Builders give an owned block; readers check every length against the bytes actually held, so a
// header that lies about its size is never read past the buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vt4::protocol {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMagic[4] = {'V', 'T', '4', 0};
inline constexpr uint16_t kDefaultPort = 19985;   // the service's and its clients' Port default
inline constexpr int32_t kVersionUtf16 = 400;     // body strings are UTF-16
inline constexpr int32_t kVersionCodePage = 401;  // body strings are code-page text
inline constexpr size_t kRequestHeaderSize = 36;
inline constexpr size_t kRequestHeaderSizeCodePage = 40;
inline constexpr size_t kCommandOffset = 8;
inline constexpr size_t kCommandUnits = 12;  // 11 characters and the zero unit
inline constexpr size_t kBodyLengthOffset = 32;
inline constexpr size_t kCodePageOffset = 36;
inline constexpr size_t kReplyHeaderSize = 12;
inline constexpr size_t kExecDataOffset = 42;  // after SourceKind (2) and DataLength (4)

// Reply return codes.
enum ReturnCode : int32_t {
  kRcSuccess = 0,
  kRcNoCommand = 100,
  kRcUnknownCommand = 101,
  kRcSourceMissing = 102,
  kRcNamedCommandMissing = 103,
  kRcNotAllowed = 105,
  kRcStreamFailed = 106,
  kRcCaptureFailed = 107,
  kRcImageStatusBase = 200,  // + image status
};

enum SourceKind : int16_t {
  kSourceServerPath = 1,
  kSourceCaptureUrl = 2,
  kSourceImageBytes = 3,
};

enum BodyType : int16_t {
  kBodyText = 1,
  kBodyBinary = 2,
};

// Little-endian field access.
inline int16_t LoadI16(const uint8_t* p) {
  uint16_t v = uint16_t(p[0] | (p[1] << 8));
  return int16_t(v);
}
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t LoadI32(const uint8_t* p) { return int32_t(LoadU32(p)); }
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreI32(uint8_t* p, int32_t v) { StoreU32(p, uint32_t(v)); }

// ---- Requests -------------------------------------------------------------------------------

struct RequestHeader {
  int32_t version = 0;
  std::u16string command;  // up to the zero unit (all 12 units when there is none)
  int32_t body_length = 0;
  int32_t code_page = 0;  // version 401 only
};

// Header size for a version: 36 for 400, 40 for every other version.
inline size_t RequestHeaderSize(int32_t version) {
  return version == kVersionUtf16 ? kRequestHeaderSize : kRequestHeaderSizeCodePage;
}

// Reads the header from |n| held bytes; false when fewer than the header size are held.
bool ReadRequestHeader(const uint8_t* p, size_t n, RequestHeader* out);
// The command name at offset 8 of a message of at least 36 bytes: the units up to the zero unit
// (all 12 when there is none). Held by value so dispatch compares without an allocation.
struct CommandName {
  char16_t units[kCommandUnits];
  size_t size = 0;
  std::u16string_view view() const { return std::u16string_view(units, size); }
};
CommandName ReadCommandName(const uint8_t* message);

// The total size the 36 header bytes announce (header + BodyLength), or -1 when BodyLength is
// negative, i.e. when no byte count can ever complete the request.
int64_t RequestTotalSize(const uint8_t* header36);
// The completion test run after every receive: |total| bytes held, the first 36 given.
// Complete only when the count equals the announced size exactly.
inline bool IsRequestComplete(const uint8_t* header36, uint64_t total) {
  int64_t want = RequestTotalSize(header36);
  return want >= 0 && uint64_t(want) == total;
}

// The largest request a client builds: the whole message fits the signed 32-bit lengths.
inline constexpr uint64_t kMaxRequestSize = 0x7FFFFFFF;
// True when a request of which |total| bytes are held, the first |n| of them at |p| (any n),
// can never become one the service serves: a version other than 400 and 401, a negative
// BodyLength, an announced size above kMaxRequestSize, or more bytes than announced. Such a
// connection is closed at once instead of waiting for bytes that cannot help.
bool RequestCannotComplete(const uint8_t* p, size_t n, uint64_t total);

// Positions of the fields inside a built request (byte offsets from its start).
struct RequestLayout {
  size_t body = 0;
  // GET
  size_t path = 0, query = 0, agent = 0;
  // EXEC
  size_t source_kind = 0, data_length = 0, data = 0, parameter = 0, command_string = 0;
};

// GET, version 400: header and the three UTF-16 texts. False when the message would not fit
// the 32-bit length field.
bool BuildGetRequest(std::u16string_view path, std::u16string_view query, std::u16string_view agent,
                     Bytes* out, RequestLayout* layout = nullptr);
// GET, version 401: the three texts converted to |code_page|; false when a text does not
// convert or the page is unknown.
bool BuildGetRequestCodePage(std::u16string_view path, std::u16string_view query,
                             std::u16string_view agent, uint32_t code_page, Bytes* out);
// EXEC, version 400: SourceKind, DataLength, Data, Parameter, CommandString, no padding.
bool BuildExecRequest(int16_t kind, const void* data, size_t data_size,
                      std::u16string_view parameter, std::u16string_view command_string, Bytes* out,
                      RequestLayout* layout = nullptr);

// The GET body of a complete request of |size| bytes (versions 400 and 401; 401 converts with the
// header's code page). False when a string runs past the body or does not convert.
struct GetRequest {
  int32_t version = 0;
  int32_t code_page = 0;
  std::u16string path, query, agent;
};
bool ReadGetRequest(const uint8_t* message, size_t size, GetRequest* out);

// The EXEC body of a complete version-400 request. |data| points into the message.
struct ExecRequest {
  int16_t kind = 0;
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
  std::u16string parameter, command_string;
};
bool ReadExecRequest(const uint8_t* message, size_t size, ExecRequest* out);

// ---- Replies --------------------------------------------------------------------------------

// The 12-byte failure reply (no body).
void WriteFailureReply(int32_t code, uint8_t out[kReplyHeaderSize]);
Bytes BuildFailureReply(int32_t code);
// GET, version 400: code 0 and the UTF-16 text.
bool BuildTextReply(std::u16string_view text, Bytes* out);
// GET, version 401: code 0 and the text in |code_page|; false when it does not convert.
bool BuildCodePageTextReply(std::u16string_view text, uint32_t code_page, Bytes* out);
// EXEC type 1 (text) and type 2 (binary).
bool BuildTypedTextReply(std::u16string_view text, Bytes* out);
bool BuildTypedBinaryReply(const void* bytes, size_t count, Bytes* out);

struct ReplyHeader {
  int32_t return_code = 0;
  int32_t body_length = 0;
};
bool ReadReplyHeader(const uint8_t* p, size_t n, ReplyHeader* out);
// Complete when at least 12 bytes are held and the count equals BodyLength + 12.
bool IsReplyComplete(const uint8_t* p, size_t n);

// Reply bodies over the bytes held. A reply of 12 bytes or less has an empty body.
// The GET body as UTF-16 text: up to its zero unit or the end of the bytes held.
std::u16string ReadReplyText(const uint8_t* p, size_t n);
struct ExecReply {
  int16_t body_type = 0;           // 0 when there is no body
  std::u16string text;             // type 1
  const uint8_t* bytes = nullptr;  // type 2, into the reply
  size_t size = 0;
};
// False when the body is cut short or its Length lies; an empty body reads as type 0.
bool ReadExecReply(const uint8_t* p, size_t n, ExecReply* out);

// ---- Text helpers shared by the readers -----------------------------------------------------

// A zero-terminated UTF-16LE text starting at |offset| inside [p, p + n); the offset after its
// terminator goes to |*next|. False when no terminator lies inside.
bool ReadUtf16Text(const uint8_t* p, size_t n, size_t offset, std::u16string* out, size_t* next);
// Appends |s| and its zero unit as UTF-16LE.
void AppendUtf16Text(std::u16string_view s, Bytes* out);

}  // namespace vt4::protocol
