/*
 * Collects received bytes in one contiguous block that grows by a percentage and keeps its
 * capacity above the number of bytes used. Append does all its checks and allocation before it
 * changes anything, so a throw leaves the earlier bytes readable.
 */
#include "client/cli_recv_buffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/win_error.h"

namespace vt4::client {

CCliRecvBuffer::CCliRecvBuffer(int32_t initial_capacity, int32_t growth_percent)
    : capacity_(initial_capacity > 0 ? initial_capacity : 1), growth_(growth_percent) {
  data_.reset(new (std::nothrow) uint8_t[size_t(capacity_)]);
  // With capacity 0 the first Append tries again, asking for just count + 1 bytes.
  if (!data_) capacity_ = 0;
}

void CCliRecvBuffer::Append(const void* bytes, size_t count) {
  if (!count) return;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const int64_t need = int64_t(used_) + int64_t(count);
  if (count > size_t(kMax) || need >= kMax) throw uint32_t(platform::kErrorNotEnoughMemory);
  int64_t cap = capacity_;
  // Equality grows too: with 4,000 of 4,096 bytes used, 96 more at 100 % growth give a capacity of
  // 8,192.
  while (need >= cap) {
    int64_t grow = cap * growth_ / 100;
    // A growth that adds nothing (0 %, or a tiny buffer) would never end: take what is needed.
    if (grow < 1) grow = need + 1 - cap;
    cap = cap + grow > kMax ? kMax : cap + grow;
  }
  if (cap != capacity_) {
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size_t(cap)]);
    if (!fresh) throw uint32_t(platform::kErrorNotEnoughMemory);
    if (used_) std::memcpy(fresh.get(), data_.get(), size_t(used_));
    data_ = std::move(fresh);
    capacity_ = int32_t(cap);
  }
  std::memcpy(data_.get() + used_, bytes, count);
  used_ = int32_t(need);
}

}  // namespace vt4::client
