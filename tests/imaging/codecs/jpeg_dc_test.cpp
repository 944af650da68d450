// The 1/8 DC decoder against libjpeg-turbo's own 1/8 decode of the same bytes: the same pixels
// over sampling factors, sizes, restart intervals and tables; damaged streams left to the
// library (which then answers as it always did); frames it does not take left alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_dc.h"
#include "tests/common/jpeg_eighth.h"
#include "tests/common/jpeg_writer.h"

namespace {

using vt4::imaging::CBitmap;
using vt4::imaging::DecodedImage;
using vt4::imaging::ImageStatus;
using vt4::imaging::JpegDcStatus;
using Bytes = std::vector<uint8_t>;

struct Sampling {
  const char* name;
  int components;  // 1 grey, 3 YCbCr
  int h[3], v[3];
};

constexpr Sampling kSamplings[] = {
    {"4:4:4", 3, {1, 1, 1}, {1, 1, 1}},
    {"4:2:2", 3, {2, 1, 1}, {1, 1, 1}},
    {"4:2:0", 3, {2, 1, 1}, {2, 1, 1}},
    {"4:4:0", 3, {1, 1, 1}, {2, 1, 1}},
    {"grey", 1, {1}, {1}},
    {"grey 2x2", 1, {2}, {2}},
    {"chroma above luma", 3, {1, 2, 2}, {1, 2, 2}},
    {"mixed 2x2 1x2 2x1", 3, {2, 1, 2}, {2, 2, 1}},
};

struct Encoding {
  int w = 64, h = 64;
  Sampling sampling = kSamplings[2];
  int quality = 90;
  int restart_mcus = 0;
  bool optimized = false;  // tables of the picture's own, with longer codes
  bool arithmetic = false;
  bool progressive = false;
  bool rgb = false;       // stored as RGB (Adobe marker, no transform)
  bool separate = false;  // one scan for each component
};

// Photo-like samples with grain, so that blocks carry many AC terms; |contrast| scales the grain
// up to blocks of full-range noise.
Bytes Samples(int w, int h, int components, int contrast) {
  Bytes s(static_cast<size_t>(w) * h * components);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < components; ++c) {
        seed = seed * 1103515245u + 12345u;
        const int grain = static_cast<int>((seed >> 16) % (2 * contrast + 1)) - contrast;
        const int base = (x * (3 + c) + y * (5 - c) + ((x / 13 + y / 9) % 4) * 50) & 255;
        s[(static_cast<size_t>(y) * w + x) * components + c] =
            static_cast<uint8_t>(std::min(255, std::max(0, base + grain)));
      }
  return s;
}

Bytes Encode(const Encoding& e, int contrast = 12) {
  const int n = e.sampling.components;
  const Bytes samples = Samples(e.w, e.h, n, contrast);
  jpeg_scan_info scans[3];
  return vt4::test::WriteJpeg(
      e.w, e.h, n, n == 1 ? JCS_GRAYSCALE : JCS_RGB,
      [&](int y) { return samples.data() + size_t(y) * e.w * n; },
      [&](jpeg_compress_struct* c) {
        if (e.rgb) jpeg_set_colorspace(c, JCS_RGB);
        jpeg_set_quality(c, e.quality, TRUE);
        for (int i = 0; i < n; ++i) {
          c->comp_info[i].h_samp_factor = e.sampling.h[i];
          c->comp_info[i].v_samp_factor = e.sampling.v[i];
        }
        c->restart_interval = static_cast<unsigned>(e.restart_mcus);
        c->optimize_coding = e.optimized ? TRUE : FALSE;
        c->arith_code = e.arithmetic ? TRUE : FALSE;
        if (e.progressive) jpeg_simple_progression(c);
        if (e.separate) {
          for (int i = 0; i < n; ++i) scans[i] = {1, {i}, 0, 63, 0, 0};
          c->scan_info = scans;
          c->num_scans = n;
        }
      });
}

std::unique_ptr<CBitmap> LibraryEighth(const Bytes& jpeg) {
  return vt4::test::LibraryEighth(jpeg.data(), jpeg.size());
}

JpegDcStatus DcEighth(const Bytes& jpeg, std::unique_ptr<CBitmap>* out) {
  return vt4::test::DcEighth(jpeg.data(), jpeg.size(), out);
}

// The codec with a hint small enough for 1/8.
ImageStatus CodecEighth(const Bytes& jpeg, DecodedImage* out) {
  vt4::imaging::DecodeRequest r;
  r.min_width = r.min_height = 1;
  return vt4::imaging::DecodeJpeg(jpeg.data(), jpeg.size(), r, out);
}

// Count of pixels that differ, or -1 for different sizes.
long Differences(const CBitmap& a, const CBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  long n = 0;
  for (size_t i = 0; i < a.PixelCount(); ++i) n += a.Data()[i] != b.Data()[i];
  return n;
}

std::string Describe(const Encoding& e) {
  return std::string(e.sampling.name) + " " + std::to_string(e.w) + "x" + std::to_string(e.h) +
         " q" + std::to_string(e.quality) + " restart " + std::to_string(e.restart_mcus) +
         (e.optimized ? " optimized" : "");
}

void ExpectSamePicture(const Bytes& jpeg) {
  const auto reference = LibraryEighth(jpeg);
  ASSERT_TRUE(reference);
  std::unique_ptr<CBitmap> dc;
  ASSERT_EQ(DcEighth(jpeg, &dc), JpegDcStatus::Ok);
  EXPECT_EQ(Differences(*dc, *reference), 0);
  DecodedImage codec;
  ASSERT_EQ(CodecEighth(jpeg, &codec), ImageStatus::Ok);
  EXPECT_EQ(Differences(*codec.bitmap, *reference), 0);
}

void ExpectSamePicture(const Encoding& e, int contrast = 12) {
  SCOPED_TRACE(Describe(e));
  ExpectSamePicture(Encode(e, contrast));
}

// Every step of the file's quantization tables set to |step| (8-bit tables only).
Bytes WithQuantizers(Bytes j, uint8_t step) {
  for (size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA;) {
    const size_t length = size_t{j[i + 2]} << 8 | j[i + 3];
    if (j[i + 1] == 0xDB)
      for (size_t t = i + 4; t + 65 <= i + 2 + length; t += 65) std::memset(&j[t + 1], step, 64);
    i += 2 + length;
  }
  return j;
}

TEST(JpegDc, SamePixelsAsTheLibraryOverSamplingSizesAndRestarts) {
  for (const Sampling& s : kSamplings)
    for (const auto& [w, h] : {std::pair{1, 1}, {9, 17}, {333, 251}})
      for (int restart : {0, 1, 5})
        for (bool optimized : {false, true}) {
          Encoding e;
          e.w = w;
          e.h = h;
          e.sampling = s;
          e.restart_mcus = restart;
          e.optimized = optimized;
          ExpectSamePicture(e);
        }
}

TEST(JpegDc, SamePixelsOnLargePictures) {
  for (const Sampling& s : kSamplings) {
    Encoding e;
    e.w = 4001;
    e.h = 2999;
    e.sampling = s;
    e.optimized = true;
    e.restart_mcus = s.components == 1 ? 0 : 64;
    ExpectSamePicture(e);
  }
}

// Coarse and exact quantizers, with grain up to full-range noise: large coefficients, IDCT
// results beyond 0..255, and AC values of every size.
TEST(JpegDc, SamePixelsAtExtremeQuantizers) {
  for (int quality : {1, 50, 100})
    for (int contrast : {0, 60, 255})
      for (const Sampling& s : {kSamplings[0], kSamplings[2], kSamplings[4]}) {
        Encoding e;
        e.w = 203;
        e.h = 157;
        e.sampling = s;
        e.quality = quality;
        e.optimized = contrast > 0;
        SCOPED_TRACE("contrast " + std::to_string(contrast));
        ExpectSamePicture(e, contrast);
      }
  // Exact coefficients read with coarse steps: products past 16 bits and DC terms far out of
  // range, where the library's IDCTs wrap or saturate.
  for (const Sampling& s : {kSamplings[0], kSamplings[2]}) {
    Encoding e;
    e.w = 203;
    e.h = 157;
    e.sampling = s;
    e.quality = 100;
    SCOPED_TRACE(std::string("steps of 255 ") + s.name);
    ExpectSamePicture(WithQuantizers(Encode(e, 255), 255));
  }
}

// Where the scan's markers are: [0] the first entropy-coded byte, then each RSTn, then EOI.
std::vector<size_t> ScanMarks(const Bytes& j) {
  std::vector<size_t> marks;
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA)
    i += 2 + (size_t{j[i + 2]} << 8 | j[i + 3]);
  marks.push_back(i + 2 + (size_t{j[i + 2]} << 8 | j[i + 3]));
  for (size_t k = marks[0]; k + 1 < j.size(); ++k)
    if (j[k] == 0xFF && ((j[k + 1] >= 0xD0 && j[k + 1] <= 0xD7) || j[k + 1] == 0xD9))
      marks.push_back(k);
  return marks;
}

// The codec's answer equals the library's, whether or not the DC decoder took the stream.
void ExpectLibraryAnswer(const Bytes& jpeg, const std::string& what) {
  SCOPED_TRACE(what);
  const auto reference = LibraryEighth(jpeg);
  DecodedImage codec;
  const ImageStatus s = CodecEighth(jpeg, &codec);
  ASSERT_EQ(s == ImageStatus::Ok, reference != nullptr);
  if (reference) EXPECT_EQ(Differences(*codec.bitmap, *reference), 0);
}

TEST(JpegDc, DamagedStreamsAreRefusedAndTheLibraryAnswers) {
  Encoding e;
  e.w = 203;
  e.h = 157;
  e.restart_mcus = 3;
  e.optimized = true;
  const Bytes good = Encode(e);
  const std::vector<size_t> marks = ScanMarks(good);
  ASSERT_GT(marks.size(), 3u);
  const size_t scan = marks[0], rst = marks[1], eoi = marks.back();
  ASSERT_EQ(good[eoi + 1], 0xD9);

  struct Damage {
    std::string what;
    Bytes bytes;
  };
  std::vector<Damage> refused;
  auto edit = [&](std::string what, auto change) {
    Bytes b = good;
    change(b);
    refused.push_back({std::move(what), std::move(b)});
  };
  for (size_t cut : {scan + 1, scan + 40, rst, rst + 2, (scan + eoi) / 2, eoi - 1})
    edit("cut at " + std::to_string(cut), [&](Bytes& b) { b.resize(cut); });
  edit("restart numbered wrong", [&](Bytes& b) { b[rst + 1] = 0xD3; });
  edit("restart dropped", [&](Bytes& b) { b.erase(b.begin() + rst, b.begin() + rst + 2); });
  edit("EOI inside the scan", [&](Bytes& b) { b.insert(b.begin() + scan + 30, {0xFF, 0xD9}); });
  edit("bytes before a restart", [&](Bytes& b) { b.insert(b.begin() + rst, {0x12, 0x34}); });
  edit("bytes after the scan", [&](Bytes& b) { b.insert(b.begin() + eoi, {0x55, 0x66}); });
  edit("a marker after the scan", [&](Bytes& b) {
    b.insert(b.begin() + eoi, {0xFF, 0xFE, 0, 3, 'x'});
  });
  // Stuffed 0xFF bytes: a run of one bits longer than any code, and no code is all ones.
  edit("a bad code", [&](Bytes& b) {
    for (size_t k = scan + 20; k < scan + 32; k += 2) b[k] = 0xFF, b[k + 1] = 0x00;
  });
  for (const Damage& d : refused) {
    std::unique_ptr<CBitmap> dc;
    EXPECT_NE(DcEighth(d.bytes, &dc), JpegDcStatus::Ok) << d.what;
    ExpectLibraryAnswer(d.bytes, d.what);
  }

  // Arbitrary damage: the DC decoder may take the stream or not; the answer stays the library's.
  uint32_t seed = 99;
  for (int i = 0; i < 300; ++i) {
    Bytes b = good;
    seed = seed * 1103515245u + 12345u;
    const size_t at = scan + (seed >> 8) % (b.size() - scan);
    b[at] = static_cast<uint8_t>(seed >> 24);
    if (i % 3 == 0) b.resize(at + (seed >> 4) % 64);
    ExpectLibraryAnswer(b, "damage at " + std::to_string(at));
  }
}

TEST(JpegDc, FramesItDoesNotTakeAreLeftToTheLibrary) {
  struct Case {
    const char* what;
    Encoding e;
  };
  Encoding base;
  base.w = 120;
  base.h = 90;
  std::vector<Case> cases = {{"progressive", base},
                             {"arithmetic", base},
                             {"RGB", base},
                             {"a scan for each component", base}};
  cases[0].e.progressive = true;
  cases[1].e.arithmetic = true;
  cases[2].e.rgb = true;
  cases[2].e.sampling = kSamplings[0];
  cases[3].e.separate = true;
  cases[3].e.sampling = kSamplings[0];
  for (const Case& c : cases) {
    const Bytes jpeg = Encode(c.e);
    std::unique_ptr<CBitmap> dc;
    EXPECT_EQ(DcEighth(jpeg, &dc), JpegDcStatus::Unsupported) << c.what;
    ExpectLibraryAnswer(jpeg, c.what);
  }
}

}  // namespace
