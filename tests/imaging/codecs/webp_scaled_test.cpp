// Size-hinted WebP decoding: an opaque still picture decoded reduced for a first thumbnail or
// resize gives the full decode's size and nearly its pixels; pictures with alpha are decoded
// whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "language/param_set.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"

namespace {

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;

// A photo of our own making (mksample), as the benchmarks use, written as WebP.
std::string PhotoWebp(int w, int h, bool lossless, bool alpha) {
  vt4::test::TempFolder folder;
  const std::string png = folder / "photo.png";
  const std::string cmd = std::string(VT4_BINARY_DIR "/tools/mksample ") + png + " " +
                          std::to_string(w) + " " + std::to_string(h) + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  CBaseImage image;
  if (image.LoadFile(vt4::platform::FromUtf8(png)) != ImageStatus::Ok) return {};
  if (alpha) image.Bitmap()->Row(0)[0] &= 0x7FFFFFFF;
  vt4::platform::CByteStream out;
  if (vt4::imaging::EncodeWebp(*image.Bitmap(), {90, lossless}, &out) != ImageStatus::Ok) return {};
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// Colour PSNR of two bitmaps of one size, in dB; 99 for identical ones.
double Psnr(const CBaseImage& a, const CBaseImage& b) {
  double sum = 0;
  const size_t n = a.Bitmap()->PixelCount();
  for (size_t i = 0; i < n; ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      const double d = double((a.Bitmap()->Data()[i] >> shift) & 0xFF) -
                       double((b.Bitmap()->Data()[i] >> shift) & 0xFF);
      sum += d * d;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * n)));
}

struct Rendered {
  CBaseImage image;
  bool reduced = false;
  uint32_t loaded_width = 0;  // the bitmap the decoder gave
};

void Render(const std::string& bytes, const char16_t* command, bool shrink, Rendered* r) {
  const vt4::language::CParamSet line = vt4::language::ParseCommandText(command);
  const vt4::imaging::CChainStep step{nullptr, &line};
  vt4::imaging::CRunContext context;
  if (shrink) r->image.SetHintPlanner(vt4::imaging::ShrinkPlanner({&step, 1}, context));
  ASSERT_EQ(r->image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  r->reduced = r->image.Reduced();
  r->loaded_width = r->image.Width();
  ASSERT_EQ(vt4::imaging::RunCommand(r->image, line, context), 0);
}

TEST(WebpScaled, ReducedDecodeKeepsTheSizeAndNearlyThePixels) {
  struct Source {
    const char* name;
    std::string bytes;
    bool reducible;
  };
  const Source sources[] = {
      {"2000x1500 lossy", PhotoWebp(2000, 1500, false, false), true},
      {"2000x1504 lossy", PhotoWebp(2000, 1504, false, false), true},
      {"2001x1501 lossy (no reduction keeps its aspect)", PhotoWebp(2001, 1501, false, false),
       false},
      {"2000x1500 lossless", PhotoWebp(2000, 1500, true, false), true},
      {"2000x1500 lossy with alpha", PhotoWebp(2000, 1500, false, true), false},
  };
  struct Command {
    const char16_t* line;
    bool hinted;  // the line allows a hint at all
  };
  const Command commands[] = {
      {u"cmd=thumb&w=200", true},
      {u"cmd=thumb&w=120&h=90&fit=true", true},
      {u"cmd=resize&w=400", true},
      {u"cmd=thumbnail&h=100&itpmode=6", true},
      {u"cmd=thumb&w=200&itpmode=3", false},  // samples: full size
      {u"cmd=thumb&s=5", false},
  };
  std::printf("%-48s %-32s %6s %6s\n", "source", "command", "scale", "PSNR");
  for (const Source& s : sources) {
    ASSERT_FALSE(s.bytes.empty()) << s.name;
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(s.name) + " " + vt4::platform::ToUtf8(c.line));
      Rendered shrunk, full;
      Render(s.bytes, c.line, true, &shrunk);
      Render(s.bytes, c.line, false, &full);
      EXPECT_FALSE(full.reduced);
      EXPECT_EQ(shrunk.reduced, s.reducible && c.hinted);
      ASSERT_EQ(shrunk.image.Width(), full.image.Width());
      ASSERT_EQ(shrunk.image.Height(), full.image.Height());
      const double psnr = Psnr(shrunk.image, full.image);
      std::printf("%-48s %-32s    1/%u %6.2f\n", s.name, vt4::platform::ToUtf8(c.line).c_str(),
                  full.loaded_width / shrunk.loaded_width, psnr);
      if (shrunk.reduced)
        EXPECT_GE(psnr, 40.0);
      else
        EXPECT_EQ(psnr, 99);
    }
  }
}

TEST(WebpScaled, HintGivesTheJpegReductionThatDividesBothSides) {
  // At least the hint in both sides, by 1/2, 1/4 or 1/8 only, and only by one that divides
  // both sides (the reduced picture keeps the aspect exactly).
  const std::string even = PhotoWebp(800, 600, false, false);
  const std::string odd = PhotoWebp(1000, 750, false, false);
  struct Case {
    const std::string* source;
    int min_w, min_h, width, height;
  } cases[] = {
      {&even, 0, 0, 800, 600},     {&even, 400, 300, 400, 300}, {&even, 401, 0, 800, 600},
      {&even, 240, 180, 400, 300}, {&even, 100, 75, 100, 75},   {&even, 1, 1, 100, 75},
      {&odd, 100, 75, 500, 375},  // 1/8 and 1/4 leave a fraction of a row
      {&odd, 500, 375, 500, 375},  {&odd, 501, 0, 1000, 750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " from hint " + std::to_string(c.min_w) + "x" +
                 std::to_string(c.min_h));
    vt4::imaging::DecodeRequest request;
    request.min_width = c.min_w;
    request.min_height = c.min_h;
    vt4::imaging::DecodedImage d;
    ASSERT_EQ(vt4::imaging::Decode(reinterpret_cast<const uint8_t*>(c.source->data()),
                                   c.source->size(), request, &d),
              ImageStatus::Ok);
    EXPECT_EQ(d.bitmap->Width(), c.width);
    EXPECT_EQ(d.bitmap->Height(), c.height);
    EXPECT_EQ(d.info.width, c.source == &even ? 800 : 1000);  // the full size, for the commands
  }
}

}  // namespace
