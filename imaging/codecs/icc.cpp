// Profile transforms. Perceptual intent, as browsers use for images (the same as relative
// colorimetric for the matrix profiles most cameras and editors embed). Little CMS is given a
// context of its own per call with its error logger silenced, so threads share nothing.
#include "imaging/codecs/icc.h"

#include <lcms2.h>

namespace vt4::imaging {
namespace {

// Owns a profile, the sRGB profile, a transform and their context.
struct Transform {
  cmsContext context = cmsCreateContext(nullptr, nullptr);
  cmsHPROFILE source = nullptr, srgb = nullptr;
  cmsHTRANSFORM transform = nullptr;
  ~Transform() {
    if (transform) cmsDeleteTransform(transform);
    if (source) cmsCloseProfile(source);
    if (srgb) cmsCloseProfile(srgb);
    if (context) cmsDeleteContext(context);
  }
  // The transform from |profile| of |space| in |in| layout to sRGB in |out| layout.
  bool Make(const uint8_t* profile, size_t size, cmsColorSpaceSignature space, cmsUInt32Number in,
            cmsUInt32Number out, cmsUInt32Number flags) {
    if (!context || !profile || size < 132 || size > UINT32_MAX) return false;
    cmsSetLogErrorHandlerTHR(context, [](cmsContext, cmsUInt32Number, const char*) {});
    source = cmsOpenProfileFromMemTHR(context, profile, static_cast<cmsUInt32Number>(size));
    if (!source || cmsGetColorSpace(source) != space) return false;
    srgb = cmsCreate_sRGBProfileTHR(context);
    if (!srgb) return false;
    transform = cmsCreateTransformTHR(context, source, in, srgb, out, INTENT_PERCEPTUAL, flags);
    return transform != nullptr;
  }
};

}  // namespace

bool ConvertRgbToSrgb(const uint8_t* profile, size_t size, imaging::CBitmap* bitmap) {
  Transform t;
  if (!t.Make(profile, size, cmsSigRgbData, TYPE_BGRA_8, TYPE_BGRA_8, cmsFLAGS_COPY_ALPHA))
    return false;
  // Row by row: the bitmap's rows are contiguous, but one call per row keeps a long picture
  // from holding lcms' cache lines hot for nothing.
  for (int y = 0; y < bitmap->Height(); ++y)
    cmsDoTransform(t.transform, bitmap->Row(y), bitmap->Row(y),
                   static_cast<cmsUInt32Number>(bitmap->Width()));
  return true;
}

std::unique_ptr<CCmykToSrgb> CCmykToSrgb::Make(const uint8_t* profile, size_t size) {
  auto t = std::make_unique<Transform>();
  // Adobe's inverted samples are lcms' "reversed" CMYK flavour.
  if (!t->Make(profile, size, cmsSigCmykData, TYPE_CMYK_8_REV, TYPE_BGRA_8, 0)) return nullptr;
  return std::unique_ptr<CCmykToSrgb>(new CCmykToSrgb(t.release()));
}

CCmykToSrgb::~CCmykToSrgb() { delete static_cast<Transform*>(transform_); }

void CCmykToSrgb::Row(const uint8_t* cmyk, imaging::Pixel* out, int n) const {
  cmsDoTransform(static_cast<Transform*>(transform_)->transform, cmyk, out,
                 static_cast<cmsUInt32Number>(n));
  for (int i = 0; i < n; ++i) out[i] |= 0xFF000000u;  // lcms leaves the fourth byte alone
}

}  // namespace vt4::imaging
