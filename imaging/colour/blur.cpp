/*
 * Blurs a bitmap in place with two one-dimensional passes, vertical first and then horizontal,
 * each with its own clamped radius. A pass uses the two-pixel AVX2 build when the processor has it
 * and the baseline is not forced, otherwise the one-pixel kernel. A failed vertical pass skips the
 * horizontal one.
 */
#include "imaging/colour/blur.h"

#include "imaging/colour/blur_kernel.h"
#include "imaging/colour/filters.h"
#include "imaging/colour/simd.h"

namespace vt4::imaging {

#if defined(__x86_64__) || defined(__i386__)
ImageStatus BlurPassAvx2(imaging::CBitmap& bitmap, float radius, bool vertical);  // blur_avx2.cpp
#endif

namespace {

using namespace imaging;

// One pixel per vector.
struct CFloat1 {
  using V = F4;
  static constexpr int kPixels = 1;
  static V Splat(float v) { return imaging::Splat(v); }
  static V Load(const Pixel* p) { return Unpack(*p); }
  // With one pixel per vector, only lines[0] is read.
  static V Gather(Pixel* const* lines, int x) { return Unpack(lines[0][x]); }
  static void Store(V v, Pixel* p) { *p = ClampTruncate(v); }
};

ImageStatus BlurPass(imaging::CBitmap& bitmap, float radius, bool vertical, bool baseline) {
#if defined(__x86_64__) || defined(__i386__)
  // The processor is asked once; the static keeps the answer for later passes.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !baseline) return BlurPassAvx2(bitmap, radius, vertical);
#endif
  return BlurPassWith<CFloat1, CFloat1>(bitmap, radius, vertical);
}

}  // namespace

ImageStatus GaussianBlurWith(imaging::CBitmap& bitmap, float hradius, float vradius,
                             bool baseline) {
  ImageStatus status = BlurPass(bitmap, ClampBlurRadius(vradius), true, baseline);
  // A failure in this second pass leaves the bitmap already blurred vertically.
  if (status == ImageStatus::Ok)
    status = BlurPass(bitmap, ClampBlurRadius(hradius), false, baseline);
  return status;
}

ImageStatus GaussianBlur(imaging::CBitmap& bitmap, float hradius, float vradius) {
  return GaussianBlurWith(bitmap, hradius, vradius, false);
}

}  // namespace vt4::imaging
