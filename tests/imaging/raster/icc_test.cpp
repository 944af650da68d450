// Embedded colour profiles: Adobe RGB-like and Display P3-like RGB profiles and a CMYK profile,
// all made here with Little CMS, come out as sRGB within a small tolerance of Little CMS's own
// transform and of its jpgicc tool; broken, mismatched and oversized profiles leave the
// picture as stored.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"

namespace {

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

constexpr int kW = 48, kH = 32;

Bytes SaveProfile(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  Bytes b(n);
  cmsSaveProfileToMem(p, b.data(), &n);
  cmsCloseProfile(p);
  return b;
}

// An RGB profile of other primaries than sRGB's, D65 white.
Bytes RgbProfile(cmsCIExyYTRIPLE primaries, bool srgb_curve) {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = srgb_curve ? cmsBuildParametricToneCurve(nullptr, 4, srgb)
                                   : cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  return SaveProfile(p);
}
Bytes AdobeLike() { return RgbProfile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, false); }
Bytes P3Like() {
  return RgbProfile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, true);
}

// A CMYK input profile: a table from ink amounts to Lab by a simple ink model with a warm
// paper, so that its colours differ clearly from the plain c' k' formula.
int CmykSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  auto to_lab = static_cast<cmsHTRANSFORM>(cargo);
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  const double rgb[3] = {0.97 * (1 - c) * (1 - 0.9 * k), 0.95 * (1 - 0.85 * m) * (1 - 0.9 * k),
                         0.88 * (1 - 0.8 * y) * (1 - 0.9 * k)};
  cmsCIELab lab;
  cmsDoTransform(to_lab, rgb, &lab, 1);
  cmsFloat2LabEncodedV2(out, &lab);
  return 1;
}
Bytes CmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);  // a plain table (lut16) is a version 2 AToB0
  cmsSetDeviceClass(p, cmsSigInputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, CmykSampler, to_lab, 0);
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipelineFree(lut);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return SaveProfile(p);
}

// Saturated patches and ramps: where wide-gamut and sRGB values differ most.
Bytes Samples(int components) {
  Bytes s;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < components; ++c)
        s.push_back(static_cast<uint8_t>(((x / 8) * 51 * (c + 1) + (y / 8) * 70 + c * 40) % 256));
  return s;
}

// A JPEG at quality 100 without chroma subsampling carrying |profile|; 4 components are CMYK
// stored inverted with the Adobe marker, as Adobe writes them.
Bytes Jpeg(const Bytes& samples, int components, const Bytes& profile) {
  return JpegSamples(kW, kH, components, samples, 100, true, profile);
}

// The samples as libjpeg decodes them, unconverted.
Bytes RawSamples(const Bytes& jpeg, int components) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d);
  Bytes s(size_t(kW) * kH * components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = s.data() + size_t(d.output_scanline) * kW * components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return s;
}

// Little CMS's own answer: |samples| through |profile| to sRGB, RGB bytes.
Bytes Reference(const Bytes& samples, int components, const Bytes& profile) {
  cmsHPROFILE in =
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, components == 4 ? TYPE_CMYK_8_REV : TYPE_RGB_8, srgb,
                                       TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  if (!in || !t) {
    ADD_FAILURE() << "Little CMS refuses the test profile";
    return {};
  }
  const size_t pixels = samples.size() / components;
  Bytes out(pixels * 3);
  cmsDoTransform(t, samples.data(), out.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(in);
  return out;
}

// RGB bytes of a loaded image.
Bytes Rgb(const CBaseImage& img) {
  Bytes out;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t p = img.Bitmap()->At(x, y);
      out.insert(out.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
  return out;
}

int MaxDifference(const Bytes& a, const Bytes& b) {
  int d = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return a.size() == b.size() ? d : 999;
}
double MeanDifference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / a.size();
}

Bytes Load(const Bytes& file, bool convert) {
  CBaseImage img;
  img.SetConvertProfiles(convert);
  EXPECT_EQ(img.LoadMemory(file.data(), file.size()), ImageStatus::Ok);
  if (!img.Bitmap()) return {};
  EXPECT_EQ(img.Bitmap()->At(3, 3) >> 24, 0xFFu);
  return Rgb(img);
}

// jpgicc's sRGB version of a JPEG (its default output profile), decoded; empty without the tool.
Bytes Jpgicc(const Bytes& jpeg) {
  TempFolder dir;
  const std::string in = dir / "in.jpg", out = dir / "out.jpg";
  WriteFileBytes(in, jpeg);
  const std::string cmd = "jpgicc -q100 " + in + " " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  const Bytes converted = ReadFileBytes(out);
  return Load(converted, false);
}

TEST(ColourProfiles, ConvertedAsLittleCmsDoes) {
  const struct {
    const char* what;
    Bytes profile;
    int components;
  } cases[] = {
      {"adobe rgb", AdobeLike(), 3}, {"display p3", P3Like(), 3}, {"cmyk", CmykProfile(), 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes jpeg = Jpeg(Samples(c.components), c.components, c.profile);
    const Bytes ours = Load(jpeg, true);
    const Bytes reference = Reference(RawSamples(jpeg, c.components), c.components, c.profile);
    EXPECT_LE(MaxDifference(ours, reference), 1);
    // The profile made a difference, so the comparison above means something.
    EXPECT_GT(MeanDifference(Load(jpeg, false), ours), 3.0);
    const Bytes tool = Jpgicc(jpeg);
    if (tool.empty()) {
      std::printf("jpgicc (liblcms2-utils) not found: compared with the library only\n");
      continue;
    }
    // jpgicc writes a new JPEG: its own encoding loss on top.
    EXPECT_LE(MeanDifference(ours, tool), 2.0);
    std::printf("%s: max %d from lcms, mean %.2f from jpgicc\n", c.what,
                MaxDifference(ours, reference), MeanDifference(ours, tool));
  }
}

TEST(ColourProfiles, WebpProfileConverted) {
  CBaseImage src;
  ASSERT_EQ(src.CreateCanvas(kW, kH, 0xFF20C040), ImageStatus::Ok);
  vt4::imaging::EncodeOptions lossless;
  lossless.lossless = true;
  vt4::platform::CByteStream plain;
  ASSERT_EQ(src.SaveStream(u"webp", 90, false, &plain, lossless), ImageStatus::Ok);
  const Bytes profile = AdobeLike();
  WebPData in{plain.Data(), plain.Size()}, icc{profile.data(), profile.size()}, out;
  WebPMux* mux = WebPMuxCreate(&in, 0);
  ASSERT_NE(mux, nullptr);
  ASSERT_EQ(WebPMuxSetChunk(mux, "ICCP", &icc, 0), WEBP_MUX_OK);
  ASSERT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  const Bytes webp(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  const Bytes green = {0x20, 0xC0, 0x40};
  auto first = [](const Bytes& rgb) { return Bytes(rgb.begin(), rgb.begin() + 3); };
  EXPECT_EQ(first(Load(webp, false)), green);
  const Bytes converted = Load(webp, true);
  EXPECT_LE(MaxDifference(first(converted), Reference(green, 3, profile)), 1);
  EXPECT_GT(MaxDifference(first(converted), green), 10);
}

TEST(ColourProfiles, UnusableProfilesLeaveThePictureAsStored) {
  Bytes garbage(600);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  Bytes truncated = AdobeLike();
  truncated.resize(truncated.size() / 2);
  Bytes huge = AdobeLike();
  huge.resize(size_t{10} << 20, 0x55);  // a profile of 10 MB: over the metadata bound
  const struct {
    const char* what;
    Bytes profile;
    int components;
  } cases[] = {{"garbage", garbage, 3},
               {"truncated", truncated, 3},
               {"10 MB", huge, 3},
               {"cmyk profile on rgb", CmykProfile(), 3},
               {"rgb profile on cmyk", AdobeLike(), 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes jpeg = Jpeg(Samples(c.components), c.components, c.profile);
    EXPECT_EQ(MaxDifference(Load(jpeg, true), Load(jpeg, false)), 0);
  }
}

}  // namespace
