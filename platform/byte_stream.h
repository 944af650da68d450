// A growable in-memory byte stream with a position; codecs read and write through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vt4::platform {

class CByteStream {
 public:
  CByteStream() = default;
  // A read stream over a copy of |data|.
  CByteStream(const void* data, size_t size);

  // Writes at the position, growing the stream. False when memory runs out.
  bool Write(const void* data, size_t size);
  // Reads up to |size| bytes from the position; returns the count read.
  size_t Read(void* out, size_t size);
  bool Seek(size_t pos);
  size_t Position() const { return pos_; }
  size_t Size() const { return data_.size(); }
  const uint8_t* Data() const { return data_.data(); }
  std::string_view View() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  std::vector<uint8_t> Release() {
    pos_ = 0;
    return std::move(data_);
  }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace vt4::platform
