/*
 * Switches a reply between inline and heap storage, dropping the previous reply before each new
 * one is sized.
 */
#include "protocol/reply_buffer.h"

#include <cstring>
#include <new>

#include "protocol/protocol.h"

namespace vt4::protocol {

void CReplyBuffer::Free() {
  delete[] heap_;
  heap_ = nullptr;
  data_ = nullptr;
  length_ = 0;
}

uint8_t* CReplyBuffer::Allocate(size_t count) {
  Free();
  if (count <= kInlineSize) {
    data_ = inline_;
  } else {
    heap_ = new (std::nothrow) uint8_t[count];
    if (!heap_) return nullptr;
    data_ = heap_;
  }
  length_ = count;
  return data_;
}

// |bytes| must not lie in the heap block currently held, because Allocate frees it before the
// copy.
bool CReplyBuffer::SetReply(const void* bytes, size_t count) {
  uint8_t* p = Allocate(count);
  if (!p) return false;
  if (count) std::memcpy(p, bytes, count);
  return true;
}

void CReplyBuffer::SetFailure(int32_t code) {
  Free();
  protocol::WriteFailureReply(code, inline_);
  UseInline(protocol::kReplyHeaderSize);
}

void CReplyBuffer::UseInline(size_t length) {
  // Free leaves the inline bytes alone, so what was written there beforehand survives.
  if (data_ != inline_) Free();
  data_ = inline_;
  length_ = length <= kInlineSize ? length : kInlineSize;
}

}  // namespace vt4::protocol
