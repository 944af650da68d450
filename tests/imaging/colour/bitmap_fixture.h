// Small bitmaps for the colour and filter tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "imaging/raster/bitmap.h"

namespace vt4::test {

using imaging::CBitmap;
using imaging::Pixel;

// Makes bitmaps with known pixels and compares bitmaps exactly or by their largest channel
// difference.
inline std::unique_ptr<CBitmap> Filled(int w, int h, Pixel colour) {
  auto b = CBitmap::Create(w, h);
  for (size_t i = 0; i < b->PixelCount(); ++i) b->Data()[i] = colour;
  return b;
}

// Deterministic varied content; every |transparent_every|-th pixel fully transparent (0: none).
inline std::unique_ptr<CBitmap> Varied(int w, int h, uint32_t seed, int transparent_every = 0) {
  auto b = CBitmap::Create(w, h);
  uint32_t s = seed;
  for (size_t i = 0; i < b->PixelCount(); ++i) {
    // A linear congruential step; the low eight bits, which vary least, are dropped by the shift
    // below.
    s = s * 1664525u + 1013904223u;
    Pixel p = (s >> 8) | 0xFF000000u;
    // Clears alpha but keeps the colour bits. Pixel 0 is always among them; with 3 it is pixels 0,
    // 3, 6 and so on.
    if (transparent_every && i % transparent_every == 0) p &= 0x00FFFFFFu;
    b->Data()[i] = p;
  }
  return b;
}

// Largest difference of any channel between two pixels.
inline int ChannelDistance(Pixel a, Pixel b) {
  int d = 0;
  for (int shift = 0; shift < 32; shift += 8)
    d = std::max(
        d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  return d;
}

// Walks by the pixel count of |a|, so |b| must have at least as many pixels.
inline int MaxDistance(const CBitmap& a, const CBitmap& b) {
  int d = 0;
  for (size_t i = 0; i < a.PixelCount(); ++i)
    d = std::max(d, ChannelDistance(a.Data()[i], b.Data()[i]));
  return d;
}

inline bool SamePixels(const CBitmap& a, const CBitmap& b) {
  // The sizes are compared first, which keeps memcmp within both buffers.
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Data(), b.Data(), a.PixelCount() * 4) == 0;
}

}  // namespace vt4::test
