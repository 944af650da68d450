// 64-byte aligned blocks for pixel rows and scratch lines, cut out of plain malloc blocks:
// glibc's aligned_alloc leaves its freed blocks where later requests of the same thread do not
// reuse them, and a service making pictures all day grew its resident memory with each one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vt4::imaging {

// Null when memory runs out. The block's start is kept just before the aligned address.
inline void* AllocAligned64(size_t bytes) {
  constexpr size_t kHeader = sizeof(void*);
  void* block = std::malloc(bytes + 63 + kHeader);
  if (!block) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHeader + 63) & ~uintptr_t{63};
  std::memcpy(reinterpret_cast<void*>(start - kHeader), &block, kHeader);
  return reinterpret_cast<void*>(start);
}

inline void FreeAligned64(void* p) {
  if (!p) return;
  void* block;
  std::memcpy(&block, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
  std::free(block);
}

struct AlignedDeleter {
  void operator()(void* p) const { FreeAligned64(p); }
};

}  // namespace vt4::imaging
