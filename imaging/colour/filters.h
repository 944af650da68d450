// Neighbourhood filters: recursive Gaussian blur, random displacement, coloured speckles and
// oil paint. Each reads only the unchanged input while computing and clamps its own arguments.
#pragma once
#include <cstdint>

#include "imaging/image_status.h"
#include "imaging/raster/bitmap.h"

namespace vt4::imaging {

// Linear congruential generator of "jitter" and "noise": results 0..32767.
class CRandom {
 public:
  explicit CRandom(uint32_t state = 1) : state_(state) {}
  int Next() {
    int out[1];
    Draw(out);
    return out[0];
  }
  // The next N results in order, computed side by side from the current state.
  template <int N>
  void Draw(int (&out)[N]);
  uint32_t State() const { return state_; }

 private:
  uint32_t state_;
};

// This thread's generator: starts at state 1 and is never reseeded, so a long-lived worker's
// sequence continues from request to request and threads never share one.
CRandom& ThreadRandom();

// Fourth-order recursive Gaussian, vertical pass then horizontal, all four channels alike
// (alpha too); cost does not depend on the radii. Radii not above 1 (or not a number) count
// as 1, above 256 as 256. InsufficientBuffer when the line buffers cannot be allocated.
imaging::ImageStatus GaussianBlur(imaging::CBitmap& bitmap, float hradius, float vradius);

// Moves each pixel by up to |radius| (clamped to 2..32) in x and y, drawn from ThreadRandom();
// displacements that leave the image keep the pixel.
imaging::ImageStatus Jitter(imaging::CBitmap& bitmap, int radius);

// The speckles of "noise": each takes four results u1..u4 and is alpha min(u1 mod bound, 255),
// red u2 mod 256, green u3 mod 256, blue u4 mod 256.
class CNoiseSpeckle {
 public:
  explicit CNoiseSpeckle(int bound);  // bound >= 1
  imaging::Pixel Next(CRandom& random) const;

 private:
  uint32_t bound_;
  uint64_t reciprocal_;  // ceil(2^32 / bound): exact quotients for results below 2^15
};
// Blends a random speckle over every pixel that is not fully transparent (source-over).
// |amount| is clamped to 0..300; the opacity bound is amount * 256 / 100, and 0 leaves the
// image unchanged.
imaging::ImageStatus AddNoise(imaging::CBitmap& bitmap, int amount);

// Each pixel takes the mean colour of the most frequent intensity level (0..levels, lowest on
// ties) among the non-transparent pixels of its window of half-width |radius| (clamped to
// 2..8); a window without any gives white. Alpha is kept. |levels| is clamped to 1..254.
// InsufficientBuffer when scratch memory cannot be allocated.
imaging::ImageStatus OilPaint(imaging::CBitmap& bitmap, int radius, int levels = 100);

// ---- inline -----------------------------------------------------------------------------

template <int N>
void CRandom::Draw(int (&out)[N]) {
  // state_k = A^k state + C (A^(k-1) + ... + 1): every result depends on the start state
  // alone, so the N multiplications need not wait for each other.
  uint32_t mul = 1, add = 0;
  for (int k = 0; k < N; ++k) {
    mul *= 214013u;
    add = add * 214013u + 2531011u;
    out[k] = static_cast<int>(((mul * state_ + add) >> 16) & 0x7FFF);
  }
  state_ = mul * state_ + add;
}

inline CNoiseSpeckle::CNoiseSpeckle(int bound)
    : bound_(static_cast<uint32_t>(bound)),
      reciprocal_(((uint64_t{1} << 32) + static_cast<uint32_t>(bound) - 1) /
                  static_cast<uint32_t>(bound)) {}

inline imaging::Pixel CNoiseSpeckle::Next(CRandom& random) const {
  int u[4];
  random.Draw(u);
  const uint32_t u1 = static_cast<uint32_t>(u[0]);
  const uint32_t rest = u1 - bound_ * static_cast<uint32_t>((u1 * reciprocal_) >> 32);
  return imaging::Argb(rest < 255 ? rest : 255, u[1] & 0xFF, u[2] & 0xFF, u[3] & 0xFF);
}

}  // namespace vt4::imaging
