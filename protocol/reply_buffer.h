// The reply of one dispatch, on the worker's stack: short replies use the inline storage, longer
// ones a heap block the buffer owns and frees.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vt4::protocol {

class CReplyBuffer {
 public:
  static constexpr size_t kInlineSize = 2048;

  CReplyBuffer() = default;
  ~CReplyBuffer() { Free(); }
  CReplyBuffer(const CReplyBuffer&) = delete;
  CReplyBuffer& operator=(const CReplyBuffer&) = delete;

  // Copies |count| bytes in; false (and the reply left empty) when no block could be had.
  bool SetReply(const void* bytes, size_t count);
  // Room for a reply of |count| bytes written in place; null when no block could be had.
  uint8_t* Allocate(size_t count);
  // The 12-byte failure reply with |code|, in the inline storage.
  void SetFailure(int32_t code);
  // For commands that write a short reply into the inline storage themselves.
  uint8_t* Inline() { return inline_; }
  void UseInline(size_t length);

  const uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  void Free();

 private:
  uint8_t inline_[kInlineSize];
  uint8_t* data_ = nullptr;
  uint8_t* heap_ = nullptr;
  size_t length_ = 0;
};

}  // namespace vt4::protocol
