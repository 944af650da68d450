// WebP and AVIF through the running service: EXEC encodes them by format name and by path,
// GET keeps a WebP source's format for its cached result unless ImageDefaultTarget says
// otherwise, and hostile files get a status while the service stays up.
#include <gtest/gtest.h>

#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/e2e/service_process.h"
#include "tests/imaging/raster/exif_fixture.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;

namespace {

// ReadInfo's status is not passed on. When the bytes cannot be read, the caller's checks on format
// and size have to show it.
vt4::imaging::SourceInfo Info(const std::string& bytes) {
  vt4::imaging::SourceInfo info;
  vt4::imaging::ReadInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &info);
  return info;
}

// A w x h gradient in |format| ("webp", "avif", "png" ...), made with our own encoders.
std::string Picture(const char16_t* format, int w, int h) {
  // Red grows with x and green with y, while blue stays 0. The division rounds down, so the last
  // column stays just short of full: at w = 200, x = 199 gives 199 * 255 / 200 = 253.
  vt4::imaging::CBaseImage img;
  img.CreateCanvas(w, h, 0xFF000000);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.Bitmap()->Row(y)[x] =
          0xFF000000u | uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8;
  vt4::platform::CByteStream out;
  img.SaveStream(format, 80, false, &out);
  // Encoded pictures contain zero bytes, so the string is built from pointer and length.
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

TEST(Formats, ExecEncodesWebpAndAvifAtTheRightSize) {
  CServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
  const std::string png = Picture(u"png", 200, 100);
  // The 2:1 source is asked for at 120 x 60, the same proportions. The second case also shows that
  // the format name is matched whatever its letter case.
  struct Case {
    const char16_t* commands;
    vt4::imaging::Format format;
  } cases[] = {
      {u"cmd=resize&w=120&h=60\ncmd=encode&format=webp", vt4::imaging::Format::Webp},
      {u"cmd=resize&w=120&h=60\ncmd=encode&format=WEBP&quality=30&lossless=true",
       vt4::imaging::Format::Webp},
      {u"cmd=resize&w=120&h=60\ncmd=encode&format=avif&quality=50", vt4::imaging::Format::Avif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.commands));
    std::string bytes;
    vt4::protocol::ExecReply body;
    ASSERT_EQ(service.Exec(vt4::protocol::kSourceImageBytes, png, c.commands, &body, &bytes), 0);
    EXPECT_EQ(body.body_type, vt4::protocol::kBodyBinary);
    // Format and size are read back from the returned bytes, so a reply with code 0 but the wrong
    // encoder or a skipped resize still fails.
    const vt4::imaging::SourceInfo info = Info(bytes);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.width, 120);
    EXPECT_EQ(info.height, 60);
  }
  // WebP and AVIF sources in, by bytes.
  for (const char16_t* f : {u"webp", u"avif"}) {
    // The source is now WebP or AVIF and the output PNG, which tests the decoders. A width of 45
    // is half of the 90 sent.
    std::string bytes;
    vt4::protocol::ExecReply body;
    ASSERT_EQ(service.Exec(vt4::protocol::kSourceImageBytes, Picture(f, 90, 70),
                           u"cmd=thumb&w=45\ncmd=encode&format=png", &body, &bytes),
              0);
    EXPECT_EQ(Info(bytes).width, 45);
  }
}

TEST(Formats, HostileSourcesGetAStatusAndTheServiceStaysUp) {
  CServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
  std::string avif = Picture(u"avif", 64, 48);
  // "ispe" is the type of the AVIF box that holds the picture's size. Four bytes of type and four
  // of version and flags come before the width and height, hence the + 8 below.
  const size_t ispe = avif.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  // The explicit length is needed because the first byte is zero. Each half is 0x000186A0 =
  // 100000, big-endian as the box stores it.
  const std::string huge("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8);  // 100000 x 100000
  std::string huge_avif = avif;
  // Eight bytes replace eight, so box lengths and offsets still hold and the declared size is the
  // one thing that differs from a good file.
  huge_avif.replace(ispe + 8, 8, huge);
  const std::string webp = Picture(u"webp", 64, 48);
  // The codes tell two refusals apart: a file that parses but declares too large a picture gives
  // 203, while one cut in half gives 213, UnknownImageFormat.
  const struct {
    const char* what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"avif declaring 100000 x 100000", huge_avif, 203},  // 200 + OutOfMemory
      {"truncated webp", webp.substr(0, webp.size() / 2), 213},
      {"truncated avif", avif.substr(0, avif.size() / 2), 213},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vt4::protocol::ExecReply body;
    EXPECT_EQ(service.Exec(vt4::protocol::kSourceImageBytes, c.bytes, u"cmd=encode&format=png",
                           &body, nullptr),
              c.code);
  }
  // The same process must still decode the whole WebP whose first half it has just refused.
  std::string bytes;
  vt4::protocol::ExecReply body;
  EXPECT_EQ(
      service.Exec(vt4::protocol::kSourceImageBytes, webp, u"cmd=encode&format=png", &body, &bytes),
      0);
}

TEST(Formats, WebpSourceGivesWebpResultUnlessTheDefaultTargetIsNamed) {
  // The cases go from weakest to strongest rule: the source's own format, then ImageDefaultTarget
  // over it, then ImageWebpTarget over both for a WebP source.
  const struct {
    const char* ini;
    vt4::imaging::Format format;
    const char* extension;
  } cases[] = {
      {"", vt4::imaging::Format::Webp, ".webp"},
      {"[ImageProcessing]\r\nImageDefaultTarget=png\r\n", vt4::imaging::Format::Png, ".png"},
      {"[ImageProcessing]\r\nImageDefaultTarget=png\r\nImageWebpTarget=avif\r\n",
       vt4::imaging::Format::Avif, ".avif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    // Each case starts its own service with its own ini text, so no result made under the previous
    // settings can be returned.
    CServiceProcess service(c.ini);
    service.WriteFile("pictures/photo.webp", Picture(u"webp", 160, 120));
    ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
    std::u16string text;
    ASSERT_EQ(
        service.Get(FromUtf8(service.Path("pictures/photo.webp")), u"cmd=thumb&w=80", u"", &text),
        0);
    // The reply text to GET is the path of the result file. Its extension is checked here and its
    // content below, since either could be wrong alone.
    const std::string result = ToUtf8(text);
    ASSERT_GE(result.size(), 5u);
    EXPECT_EQ(result.substr(result.rfind('.')), c.extension);
    const vt4::imaging::SourceInfo info = Info(service.ReadFile(result));
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.width, 80);
    EXPECT_EQ(info.height, 60);
  }
}

// A 300 x 200 picture stored turned a quarter (orientation 6: it stands 200 wide, 300 high),
// as |format| ("png", or "jpg" with the EXIF block as its APP1 segment).
std::string TurnedPicture(const char16_t* format) {
  // The left half is red and the right half blue. Orientation 6 asks for a quarter turn clockwise,
  // which brings the left edge to the top, so the upright picture has red above blue.
  auto stored = vt4::imaging::CBitmap::Create(300, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) stored->Row(y)[x] = x < 150 ? 0xFFFF0000u : 0xFF0000FFu;
  // The tag is first put into a PNG, then loading and saving it again gives the wanted format. A
  // JPEG therefore gets its EXIF block from the encoder under test.
  const vt4::test::Bytes png =
      vt4::test::PngWithExif(*stored, vt4::test::OrientationTiff(6, false));
  vt4::imaging::CBaseImage img;
  img.LoadMemory(png.data(), png.size());
  vt4::platform::CByteStream out;
  img.SaveStream(format, 90, true, &out);  // keep-metadata carries the tag into a JPEG
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// Whether a picture stands upright (red above blue) or as stored (red left of blue).
std::string Layout(const std::string& bytes) {
  // Two points on a centre line are compared, each an eighth in from its edge, away from the
  // border between the colours. For 200 x 300 these are (100, 37) and (100, 262). The threshold of
  // 128 leaves room for JPEG loss.
  vt4::imaging::CBaseImage img;
  if (img.LoadMemory(bytes.data(), bytes.size()) != vt4::imaging::ImageStatus::Ok)
    return "undecodable";
  const auto* b = img.Bitmap();
  auto red = [&](int x, int y) { return ((b->At(x, y) >> 16) & 0xFF) > 128; };
  const int w = b->Width(), h = b->Height();
  // A picture as stored cannot pass this test: both points lie in the same column and so have the
  // same colour.
  if (red(w / 2, h / 8) && !red(w / 2, h - 1 - h / 8)) return "upright";
  if (red(w / 8, h / 2) && !red(w - 1 - w / 8, h / 2)) return "stored";
  return "other";
}

TEST(Formats, AutorotateTurnsTheSourceUpright) {
  CServiceProcess service;
  const std::string jpg = TurnedPicture(u"jpg");
  service.WriteFile("pictures/turned.jpg", jpg);
  ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
  // The first case shows that the tag alone turns nothing: without autorotate the pixels come out
  // 300 x 200 as stored.
  const struct {
    const char16_t* commands;
    int w, h;
    const char* layout;
  } exec[] = {
      {u"cmd=encode&format=png", 300, 200, "stored"},
      {u"cmd=encode&format=png&autorotate=true", 200, 300, "upright"},
      {u"cmd=gray&autorotate=true\ncmd=encode&format=jpg", 200, 300, "other"},  // grey: no red
  };
  for (const auto& c : exec) {
    SCOPED_TRACE(ToUtf8(c.commands));
    std::string bytes;
    vt4::protocol::ExecReply body;
    ASSERT_EQ(service.Exec(vt4::protocol::kSourceImageBytes, jpg, c.commands, &body, &bytes), 0);
    EXPECT_EQ(Info(bytes).width, c.w);
    EXPECT_EQ(Info(bytes).height, c.h);
    EXPECT_EQ(Layout(bytes), c.layout);
  }
  // GET decodes the JPEG reduced for the thumbnail, then turns it.
  const std::u16string source = FromUtf8(service.Path("pictures/turned.jpg"));
  std::u16string text;
  ASSERT_EQ(service.Get(source, u"cmd=thumb&w=40&h=40&autorotate=true", u"", &text), 0);
  EXPECT_EQ(Layout(service.ReadFile(ToUtf8(text))), "upright");
  // The same source and size as the request before, without autorotate. If the cache did not tell
  // the two apart, the turned thumbnail would come back here.
  ASSERT_EQ(service.Get(source, u"cmd=thumb&w=40&h=40", u"", &text), 0);
  EXPECT_EQ(Layout(service.ReadFile(ToUtf8(text))), "stored");
}

}  // namespace
