// WebP and AVIF: round trips through our encoders and decoders, the choice of format by name
// and extension, and hostile files (truncated, corrupt, huge claims, long animations).
#include <gtest/gtest.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"
#include "platform/text.h"

namespace {

using vt4::imaging::Argb;
using vt4::imaging::CBaseImage;
using vt4::imaging::Format;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

Bytes ToBytes(const vt4::platform::CByteStream& s) { return Bytes(s.Data(), s.Data() + s.Size()); }

// A photo-like picture: smooth gradients with a little texture.
Pixel Photo(int x, int y) {
  return Argb(255, (x * 255) / 63, (y * 255) / 47, ((x + y) * 4 + (x * y) % 7) & 0xFF);
}
// Left half opaque red, right half fully transparent, a soft alpha ramp on the bottom rows.
Pixel Alpha(int x, int y) {
  if (y >= 40) return Argb(x * 4, 0, 0, 255);
  return x < 32 ? Argb(255, 255, 0, 0) : Argb(0, 0, 0, 0);
}

int Channel(Pixel p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

struct Difference {
  double mean = 0;  // mean absolute difference of colour channels where alpha > 0
  int alpha = 0;    // largest alpha difference
};
Difference Compare(const vt4::imaging::CBitmap& a, const vt4::imaging::CBitmap& b) {
  Difference d;
  int64_t sum = 0, n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const Pixel p = a.At(x, y), q = b.At(x, y);
      d.alpha = std::max(d.alpha, std::abs(Channel(p, 24) - Channel(q, 24)));
      if (Channel(p, 24) == 0) continue;  // colour under full transparency is free
      for (int s : {0, 8, 16}) sum += std::abs(Channel(p, s) - Channel(q, s));
      n += 3;
    }
  d.mean = n ? static_cast<double>(sum) / n : 0;
  return d;
}

TEST(ModernFormats, RoundTrips) {
  struct Case {
    const char* what;
    const char16_t* format;
    int w, h;
    Pixel (*f)(int, int);
    bool lossless;
    double mean;  // tolerated mean colour error
    int alpha;    // tolerated alpha error
  };
  const Case cases[] = {
      {"webp photo", u"webp", 64, 48, Photo, false, 4, 0},
      {"webp alpha", u"webp", 64, 48, Alpha, false, 6, 8},
      {"webp lossless photo", u"webp", 64, 48, Photo, true, 0, 0},
      {"webp lossless alpha", u"webp", 64, 48, Alpha, true, 0, 0},
      {"webp 1x1", u"webp", 1, 1, Photo, false, 6, 0},
      {"avif photo", u"avif", 64, 48, Photo, false, 4, 0},
      {"avif alpha", u"avif", 64, 48, Alpha, false, 8, 8},
      {"avif 1x1", u"avif", 1, 1, Photo, false, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBaseImage img;
    img.ReplaceBitmap(Pattern(c.w, c.h, c.f));
    vt4::imaging::EncodeOptions options;
    options.lossless = c.lossless;
    vt4::platform::CByteStream out;
    ASSERT_EQ(img.SaveStream(c.format, 90, false, &out, options), ImageStatus::Ok);
    const Bytes bytes = ToBytes(out);
    EXPECT_EQ(vt4::imaging::Sniff(bytes.data(), bytes.size()),
              c.format[0] == u'w' ? Format::Webp : Format::Avif);
    vt4::imaging::SourceInfo info;
    ASSERT_EQ(vt4::imaging::ReadInfo(bytes.data(), bytes.size(), &info), ImageStatus::Ok);
    EXPECT_EQ(info.width, c.w);
    EXPECT_EQ(info.height, c.h);
    CBaseImage back;
    ASSERT_EQ(back.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
    ASSERT_EQ(back.Width(), static_cast<uint32_t>(c.w));
    ASSERT_EQ(back.Height(), static_cast<uint32_t>(c.h));
    const Difference d = Compare(*img.Bitmap(), *back.Bitmap());
    EXPECT_LE(d.mean, c.mean);
    EXPECT_LE(d.alpha, c.alpha);
    if (c.lossless) {  // every pixel, the colour under alpha 0 included
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) ASSERT_EQ(back.Bitmap()->At(x, y), c.f(x, y));
    }
  }
}

// Higher quality gives more bytes on both scales; the lossy WebP of a photo is smaller than
// the lossless one.
TEST(ModernFormats, QualityScale) {
  CBaseImage img;
  img.ReplaceBitmap(Pattern(64, 48, Photo));
  auto size = [&](const char16_t* f, int q, bool lossless) {
    vt4::platform::CByteStream out;
    vt4::imaging::EncodeOptions o;
    o.lossless = lossless;
    EXPECT_EQ(img.SaveStream(f, q, false, &out, o), ImageStatus::Ok);
    return out.Size();
  };
  for (const char16_t* f : {u"webp", u"avif"}) {
    EXPECT_LT(size(f, 10, false), size(f, 95, false));
    EXPECT_EQ(size(f, -20, false), size(f, 0, false));  // clamped as JPEG quality is
    EXPECT_EQ(size(f, 300, false), size(f, 100, false));
  }
  EXPECT_LT(size(u"webp", 80, false), size(u"webp", 80, true));
}

TEST(ModernFormats, ChosenByNameAndExtension) {
  TempFolder dir;
  CBaseImage img;
  ASSERT_EQ(img.CreateCanvas(6, 5, 0xFF204060), ImageStatus::Ok);
  const struct {
    const char* file;
    Format format;
  } files[] = {{"a.webp", Format::Webp},
               {"b.WEBP", Format::Webp},
               {"c.avif", Format::Avif},
               {"d.AvIf", Format::Avif}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::string path = dir.path() + "/" + f.file;
    ASSERT_EQ(img.SaveFile(vt4::platform::FromUtf8(path), 80, false), ImageStatus::Ok);
    const Bytes b = ReadFileBytes(path);
    EXPECT_EQ(vt4::imaging::Sniff(b.data(), b.size()), f.format);
  }
  for (const char16_t* name : {u"WebP", u"AVIF"}) {
    vt4::platform::CByteStream out;
    EXPECT_EQ(img.SaveStream(name, 80, false, &out), ImageStatus::Ok);
  }
  EXPECT_EQ(vt4::imaging::OutputFormatOfPath(u"/x/y.WebP"), u"webp");
  EXPECT_EQ(vt4::imaging::OutputFormatOfPath(u"/x/y.jpeg"), u"jpg");
  EXPECT_EQ(vt4::imaging::OutputFormatOfName(u"AVIF"), u"avif");
  EXPECT_EQ(vt4::imaging::OutputFormatOfName(u"gif"), u"");
  EXPECT_GE(CBaseImage::FindEncoder(u"image/webp"), 0);
  EXPECT_GE(CBaseImage::FindEncoder(u"image/avif"), 0);
}

TEST(ModernFormats, EncoderBounds) {
  auto wide = vt4::imaging::CBitmap::Create(16384, 1);  // one over WebP's side
  ASSERT_TRUE(wide);
  vt4::platform::CByteStream out;
  EXPECT_EQ(vt4::imaging::EncodeWebp(*wide, {}, &out), ImageStatus::InvalidParameter);
  auto pic = Pattern(64, 48, Photo);
  vt4::imaging::AvifOptions avif;
  avif.max_pixels = 64 * 48 - 1;
  EXPECT_EQ(vt4::imaging::EncodeAvif(*pic, avif, &out), ImageStatus::InvalidParameter);
  avif.max_pixels = 64 * 48;
  EXPECT_EQ(vt4::imaging::EncodeAvif(*pic, avif, &out), ImageStatus::Ok);
  // Through the image object, as the service passes its MaxAvifPixels.
  CBaseImage img;
  img.ReplaceBitmap(Pattern(64, 48, Photo));
  vt4::imaging::EncodeOptions o;
  o.max_avif_pixels = 1000;
  vt4::platform::CByteStream s;
  EXPECT_EQ(img.SaveStream(u"avif", 60, false, &s, o), ImageStatus::InvalidParameter);
}

Bytes Encoded(const char16_t* format, int w, int h, Pixel (*f)(int, int)) {
  CBaseImage img;
  img.ReplaceBitmap(Pattern(w, h, f));
  vt4::platform::CByteStream out;
  EXPECT_EQ(img.SaveStream(format, 80, false, &out), ImageStatus::Ok);
  return ToBytes(out);
}

// An animated WebP of |frames| frames of 32 x 24, frame i filled with grey level i * 97 % 256.
Bytes Animation(int frames) {
  WebPAnimEncoderOptions ao;
  WebPAnimEncoderOptionsInit(&ao);
  ao.allow_mixed = 0;
  ao.minimize_size = 0;
  ao.kmin = 0;  // every frame a key frame is fine for the test
  ao.kmax = 0;
  WebPAnimEncoder* enc = WebPAnimEncoderNew(32, 24, &ao);
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = 50;
  config.method = 0;
  for (int i = 0; i < frames; ++i) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = 32;
    pic.height = 24;
    pic.use_argb = 1;
    WebPPictureAlloc(&pic);
    const uint32_t v = static_cast<uint32_t>(i * 97 % 256);  // neighbours differ: no merging
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x)
        pic.argb[y * pic.argb_stride + x] = 0xFF000000u | v << 16 | v << 8 | v;
    WebPAnimEncoderAdd(enc, &pic, i * 10, &config);
    WebPPictureFree(&pic);
  }
  WebPAnimEncoderAdd(enc, nullptr, frames * 10, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

TEST(ModernFormats, AnimatedWebpGivesFirstFrame) {
  const Bytes anim = Animation(1000);
  ASSERT_GT(anim.size(), 1000u);
  CBaseImage img;
  ASSERT_EQ(img.LoadMemory(anim.data(), anim.size()), ImageStatus::Ok);
  ASSERT_EQ(img.Width(), 32u);
  ASSERT_EQ(img.Height(), 24u);
  for (int y = 0; y < 24; y += 5)
    for (int x = 0; x < 32; x += 5) {
      const Pixel p = img.Bitmap()->At(x, y);
      EXPECT_EQ(Channel(p, 24), 255);
      EXPECT_LE(Channel(p, 8), 4);  // frame 0 is black
    }
}

// Patches the big-endian 32-bit pair after the first "ispe" (width, height).
void ClaimAvifSize(Bytes* b, uint32_t w, uint32_t h) {
  for (size_t at = 0; at + 20 <= b->size(); ++at)
    if (std::memcmp(b->data() + at, "ispe", 4) == 0) {
      uint8_t* p = b->data() + at + 8;
      for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        p[4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
      }
      return;
    }
  ADD_FAILURE() << "no ispe box";
}

// A WebP's VP8X canvas size (24-bit, minus one) patched to w x h.
void ClaimWebpCanvas(Bytes* b, uint32_t w, uint32_t h) {
  ASSERT_EQ(std::memcmp(b->data() + 12, "VP8X", 4), 0);
  uint8_t* p = b->data() + 24;
  for (int i = 0; i < 3; ++i) {
    p[i] = static_cast<uint8_t>((w - 1) >> (8 * i));
    p[3 + i] = static_cast<uint8_t>((h - 1) >> (8 * i));
  }
}

TEST(ModernFormats, HostileFiles) {
  const Bytes webp = Encoded(u"webp", 64, 48, Photo);
  const Bytes webp_alpha = Encoded(u"webp", 64, 48, Alpha);
  const Bytes avif = Encoded(u"avif", 64, 48, Photo);
  Bytes huge_avif = avif;
  ClaimAvifSize(&huge_avif, 100000, 100000);
  Bytes huge_canvas = webp_alpha;  // alpha makes the extended (VP8X) layout
  ClaimWebpCanvas(&huge_canvas, 16384, 16384);
  const Bytes anim = Animation(3);
  Bytes anim_huge = anim;
  ClaimWebpCanvas(&anim_huge, 16000, 16000);

  struct Case {
    const char* what;
    Bytes bytes;
    ImageStatus expect;
    bool any_failure;  // the exact status is the library's; only "not Ok" is promised
  };
  std::vector<Case> cases = {
      {"avif 100000 x 100000", huge_avif, ImageStatus::OutOfMemory, false},
      // A still picture's canvas must match its bitstream.
      {"webp canvas unlike its picture", huge_canvas, ImageStatus::UnknownImageFormat, false},
      {"animation canvas over the bound", anim_huge, ImageStatus::OutOfMemory, false},
      {"riff header only", Bytes(webp.begin(), webp.begin() + 16), ImageStatus::UnknownImageFormat,
       false},
      {"avif ftyp only", Bytes(avif.begin(), avif.begin() + 24), ImageStatus::UnknownImageFormat,
       false},
  };
  for (const Bytes* src : {&webp, &webp_alpha, &avif, &anim}) {
    for (size_t cut : {src->size() / 4, src->size() / 2, src->size() - 3})
      cases.push_back({"truncated", Bytes(src->begin(), src->begin() + cut),
                       ImageStatus::UnknownImageFormat, true});
    for (unsigned seed = 1; seed <= 40; ++seed) {
      Bytes b = *src;
      std::srand(seed);
      for (int i = 0; i < 6; ++i) b[32 + std::rand() % (b.size() - 32)] ^= 0x5A;
      cases.push_back({"corrupt", b, ImageStatus::Ok, true});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBaseImage img;
    img.SetMaxSourcePixels(1 << 20);
    const ImageStatus s = img.LoadMemory(c.bytes.data(), c.bytes.size());
    if (!c.any_failure) {
      EXPECT_EQ(s, c.expect);
    } else if (s == ImageStatus::Ok) {
      // A corruption may still decode; the picture is then the size the header gives.
      vt4::imaging::SourceInfo info;
      EXPECT_EQ(vt4::imaging::ReadInfo(c.bytes.data(), c.bytes.size(), &info), ImageStatus::Ok);
      EXPECT_EQ(img.Width(), static_cast<uint32_t>(info.width));
    } else {
      EXPECT_EQ(img.Bitmap(), nullptr);
    }
  }
}

// A source over MaxSourcePixels is refused before decoding, as for the older formats.
TEST(ModernFormats, SourcePixelBound) {
  for (const char16_t* f : {u"webp", u"avif"}) {
    const Bytes b = Encoded(f, 64, 48, Photo);
    CBaseImage img;
    img.SetMaxSourcePixels(64 * 48 - 1);
    EXPECT_EQ(img.LoadMemory(b.data(), b.size()), ImageStatus::OutOfMemory);
    img.SetMaxSourcePixels(64 * 48);
    EXPECT_EQ(img.LoadMemory(b.data(), b.size()), ImageStatus::Ok);
  }
}

}  // namespace
