// The client's growing receive buffer. The owner reads Data() and Used() after a receive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vt4::client {

class CCliRecvBuffer {
 public:
  // Allocates |initial_capacity| bytes at once; |growth_percent| of the capacity is added each
  // time it fills (100 doubles it).
  CCliRecvBuffer(int32_t initial_capacity, int32_t growth_percent);
  CCliRecvBuffer(const CCliRecvBuffer&) = delete;
  CCliRecvBuffer& operator=(const CCliRecvBuffer&) = delete;

  // Appends |count| bytes, growing while used + count is not below the capacity. Throws the
  // Windows error 8 (not enough memory) as uint32_t when no block can be had or the 32-bit
  // size would overflow, like the transport that calls it.
  void Append(const void* bytes, size_t count);

  const uint8_t* Data() const { return data_.get(); }
  int32_t Used() const { return used_; }
  int32_t Capacity() const { return capacity_; }
  int32_t Growth() const { return growth_; }
  void Clear() { used_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  int32_t capacity_ = 0;
  int32_t used_ = 0;
  int32_t growth_ = 100;
};

}  // namespace vt4::client
