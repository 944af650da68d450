// The one pixel container of the engine: 32-bit non-premultiplied ARGB, a pixel read as a
// little-endian word is 0xAARRGGBB (memory order B, G, R, A), rows top to bottom, stride =
// width * 4, created fully transparent (unless made uncleared for a decoder). Operations in
// imaging/raster work on it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imaging/raster/aligned_memory.h"
#include "imaging/raster/work_bound.h"

#include <sys/mman.h>

namespace vt4::imaging {

using Pixel = uint32_t;  // 0xAARRGGBB

inline constexpr uint8_t A(Pixel p) { return static_cast<uint8_t>(p >> 24); }
inline constexpr uint8_t R(Pixel p) { return static_cast<uint8_t>(p >> 16); }
inline constexpr uint8_t G(Pixel p) { return static_cast<uint8_t>(p >> 8); }
inline constexpr uint8_t B(Pixel p) { return static_cast<uint8_t>(p); }
inline constexpr Pixel Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

class CBitmap {
 public:
  // Null when the size is impossible (zero or negative side, over 2^31 bytes, no memory), or
  // when the thread's current work bound refuses the pixels (it then records why).
  static std::unique_ptr<CBitmap> Create(int width, int height);
  // As Create, but small bitmaps are not cleared: only for a decoder that writes every pixel
  // before anyone reads one, or drops the bitmap when it fails.
  static std::unique_ptr<CBitmap> CreateUncleared(int width, int height);

  ~CBitmap() {
    if (ledger_) ledger_->Refund(PixelCount());
    if (mapped_)
      munmap(mapped_, mapped_bytes_);
    else
      FreeAligned64(pixels_);
  }
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t Stride() const { return static_cast<size_t>(width_) * 4; }
  Pixel* Row(int y) { return pixels_ + static_cast<size_t>(y) * width_; }
  const Pixel* Row(int y) const { return pixels_ + static_cast<size_t>(y) * width_; }
  Pixel* Data() { return pixels_; }
  const Pixel* Data() const { return pixels_; }
  Pixel At(int x, int y) const { return Row(y)[x]; }
  void Set(int x, int y, Pixel p) { Row(y)[x] = p; }
  size_t PixelCount() const { return static_cast<size_t>(width_) * height_; }

  // Deep copy, or null when memory runs out.
  std::unique_ptr<CBitmap> Clone() const;

 private:
  CBitmap(int w, int h, Pixel* p) : width_(w), height_(h), pixels_(p) {}
  static std::unique_ptr<CBitmap> Make(int width, int height, bool clear);
  static std::unique_ptr<CBitmap> Allocate(int width, int height, uint64_t bytes, bool clear);
  static Pixel* MapLarge(size_t bytes, void** base, size_t* mapped);
  int width_;
  int height_;
  Pixel* pixels_;
  void* mapped_ = nullptr;  // large bitmaps: their own zeroed mapping
  size_t mapped_bytes_ = 0;
  std::shared_ptr<CPixelLedger> ledger_;  // the request charged for these pixels, if any
};

inline std::unique_ptr<CBitmap> CBitmap::Create(int width, int height) {
  return Make(width, height, true);
}

inline std::unique_ptr<CBitmap> CBitmap::CreateUncleared(int width, int height) {
  return Make(width, height, false);
}

inline std::unique_ptr<CBitmap> CBitmap::Make(int width, int height, bool clear) {
  if (width <= 0 || height <= 0) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  if (bytes > (uint64_t{1} << 31)) return nullptr;
  // The request pays before the memory is taken; the pixels go back if it cannot be had.
  CWorkBound* bound = CWorkBound::Current();
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (bound && !bound->Charge(pixels)) return nullptr;
  auto made = Allocate(width, height, bytes, clear);
  if (!made) {
    if (bound) bound->Ledger()->Refund(pixels);
    return nullptr;
  }
  if (bound) made->ledger_ = bound->Ledger();
  return made;
}

inline std::unique_ptr<CBitmap> CBitmap::Allocate(int width, int height, uint64_t bytes,
                                                  bool clear) {
  // Small bitmaps: 64-byte aligned rows from the heap, cleared when asked. Large ones get a mapping
  // of their own, zeroed by the system and backed by huge pages where the system allows: a decoder
  // filling a 12-megapixel picture then takes a few dozen page faults, not 12,000.
  size_t rounded = (static_cast<size_t>(bytes) + 63) & ~size_t{63};
  if (rounded >= (size_t{4} << 20)) {
    void* base = nullptr;
    size_t mapped = 0;
    Pixel* px = MapLarge(rounded, &base, &mapped);
    if (!px) return nullptr;
    auto b = std::unique_ptr<CBitmap>(new CBitmap(width, height, px));
    b->mapped_ = base;
    b->mapped_bytes_ = mapped;
    return b;
  }
  Pixel* p = static_cast<Pixel*>(AllocAligned64(rounded));
  if (!p) return nullptr;
  if (clear) std::memset(p, 0, rounded);
  return std::unique_ptr<CBitmap>(new CBitmap(width, height, p));
}

inline Pixel* CBitmap::MapLarge(size_t bytes, void** base, size_t* mapped) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t len = ((bytes + kHuge - 1) & ~(kHuge - 1)) + kHuge;  // room to align
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(start), len - (start - reinterpret_cast<uintptr_t>(m)),
          MADV_HUGEPAGE);
#endif
  *base = m;
  *mapped = len;
  return reinterpret_cast<Pixel*>(start);
}

inline std::unique_ptr<CBitmap> CBitmap::Clone() const {
  auto copy = CreateUncleared(width_, height_);
  if (copy) std::memcpy(copy->pixels_, pixels_, PixelCount() * 4);
  return copy;
}

}  // namespace vt4::imaging
