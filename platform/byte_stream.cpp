/*
 * Keeps bytes in a vector with one position shared by reading and writing. Both move it on, so
 * what was just written can be read back only after a Seek.
 */
#include "platform/byte_stream.h"

#include <cstring>
#include <new>

namespace vt4::platform {

CByteStream::CByteStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

bool CByteStream::Write(const void* data, size_t size) {
  if (size == 0) return true;
  try {
    // Overwrites first and grows only by what is missing: 4 bytes at position 6 of 8 make the size
    // 10.
    if (pos_ + size > data_.size()) data_.resize(pos_ + size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  memcpy(data_.data() + pos_, data, size);
  pos_ += size;
  return true;
}

size_t CByteStream::Read(void* out, size_t size) {
  size_t n = pos_ < data_.size() ? std::min(size, data_.size() - pos_) : 0;
  if (n) memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool CByteStream::Seek(size_t pos) {
  // The end itself is allowed, for appending; anything beyond is refused, so a Write cannot leave
  // a gap.
  if (pos > data_.size()) return false;
  pos_ = pos;
  return true;
}

}  // namespace vt4::platform
