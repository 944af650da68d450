// Shrink-on-load through the real service: GET (request and folder default commands, named
// commands) and EXEC (a path, sent bytes) give the full decode's size and metadata, and give
// exactly the full decode's bytes wherever a line before the thumbnail sees the source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;

namespace {

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;

// EXIF with orientation 6, which the results must carry unchanged.
std::vector<uint8_t> Exif() {
  return {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
          0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0, 0, 0, 0, 0};
}

// Copies by length, so zero bytes inside the picture survive.
std::string Bytes(const vt4::platform::CByteStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Data()), s.Size());
}

double Psnr(const CBaseImage& a, const CBaseImage& b) {
  double sum = 0;
  const size_t n = a.Bitmap()->PixelCount();
  for (size_t i = 0; i < n; ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      const double d = static_cast<double>((a.Bitmap()->Data()[i] >> shift) & 0xFF) -
                       ((b.Bitmap()->Data()[i] >> shift) & 0xFF);
      sum += d * d;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * n)));
}

// Each test sends a request to the service, has FullDecode run the same lines in the test process
// on the same source bytes, and lets Compare hold the two results against each other. The
// comparison can be exact because both sides encode at the same quality, so a change to the
// service settings in SetUp needs the same change in FullDecode.
class PerfShrink : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<CServiceProcess>(
        "[ImageProcessing]\r\nPersistMetadata=true\r\nImageJpegQuality=90\r\n"
        "[DefaultCommand]\r\nCommand0=/gallery/;cmd=thumb&w=150\r\n");
    // A 4000 x 3000 photo of mksample's, with our EXIF block.
    const std::string plain = service_->Path("plain.jpg");
    ASSERT_EQ(
        std::system(
            (std::string(VT4_BINARY_DIR "/tools/mksample ") + plain + " 4000 3000 90").c_str()),
        0);
    CBaseImage decoded;
    ASSERT_EQ(decoded.LoadFile(FromUtf8(plain)), ImageStatus::Ok);
    vt4::platform::CByteStream tagged;
    ASSERT_EQ(vt4::imaging::EncodeJpeg(*decoded.Bitmap(), 90, Exif(), &tagged), ImageStatus::Ok);
    // The re-encoded, tagged JPEG, not plain.jpg, is the source from here on: the service's two
    // copies and FullDecode start from these same bytes.
    source_ = Bytes(tagged);
    service_->WriteFile("pictures/photo.jpg", source_);
    service_->WriteFile("gallery/photo.jpg", source_);
    // In this and the next two commands a line ahead of the thumbnail works on the source, so a
    // reduced load would change the result. This crop is in source pixels: on a half-size 2000 x
    // 1500 load its 2400 pixels of width would not even fit.
    service_->WriteFile("Command/cropthumb.vtcmd",
                        "cmd=crop&x=200&y=100&w=2400&h=1800\r\ncmd=thumb&w=200\r\n");
    service_->WriteFile("Command/turnthumb.vtcmd", "cmd=rotate&angle=90\r\ncmd=thumb&w=200\r\n");
    service_->WriteFile("Command/layerthumb.vtcmd",
                        "cmd=layernew&name=veil&bgcolor=#40FFFFFF\r\n"
                        "cmd=layerblend&method=normal&from=veil&to=background\r\n"
                        "cmd=thumb&w=200\r\n");
    // The counterpart of layerthumb: the thumbnail comes first and the veil is laid over the small
    // picture, so the source may be loaded reduced.
    service_->WriteFile("Command/thumbveil.vtcmd",
                        "cmd=thumb&w=200\r\ncmd=layernew&name=veil&bgcolor=#40FFFFFF\r\n"
                        "cmd=layerblend&method=normal&from=veil&to=background\r\n");
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }

  // What the whole chain makes from the fully decoded source, encoded as the service encodes.
  std::string FullDecode(const std::vector<std::string>& lines, bool named) const {
    CBaseImage image;
    // EXPECT and not ASSERT in this method: ASSERT returns without a value, which a function
    // returning a string cannot do.
    EXPECT_EQ(image.LoadMemory(source_.data(), source_.size()), ImageStatus::Ok);
    vt4::imaging::CRunContext context;
    vt4::language::CNamedCommand command;
    for (const std::string& l : lines)
      command.lines[command.count++] = vt4::language::ParseCommandText(FromUtf8(l));
    // A named command runs as one unit with no parameters of its own; plain lines run one by one
    // on the same image and context, each on what the one before it left.
    if (named) {
      EXPECT_EQ(vt4::imaging::RunNamedCommand(image, command, {}, context), 0);
    } else {
      for (int i = 0; i < command.count; ++i)
        EXPECT_EQ(vt4::imaging::RunCommand(image, command.lines[i], context), 0);
    }
    vt4::platform::CByteStream out;
    // The 90 has to equal ImageJpegQuality in SetUp, or the results expected to be identical would
    // differ in their encoding alone.
    EXPECT_EQ(image.SaveStream(u"jpg", 90, true, &out), ImageStatus::Ok);
    return Bytes(out);
  }

  // The result against the full decode's: same size and EXIF; identical bytes, or (the
  // shortcut) different ones within 40 dB.
  void Compare(const std::string& what, const std::string& result, const std::string& full,
               bool shortcut) {
    CBaseImage got, want;
    ASSERT_EQ(got.LoadMemory(result.data(), result.size()), ImageStatus::Ok) << what;
    ASSERT_EQ(want.LoadMemory(full.data(), full.size()), ImageStatus::Ok) << what;
    // The sizes are asserted before Psnr, which relies on them. A failed ASSERT leaves only this
    // method, so the caller goes on to its next case.
    ASSERT_EQ(got.Width(), want.Width()) << what;
    ASSERT_EQ(got.Height(), want.Height()) << what;
    EXPECT_EQ(got.ExifBlock(), Exif()) << what;
    if (shortcut) {
      // Identical bytes would mean that no reduced load took place. Without this check the test
      // would also pass with the shortcut gone.
      EXPECT_NE(result, full) << what << ": the source was decoded at full size";
      // 40 dB allows a root mean square difference of about 2.5 levels out of 255.
      EXPECT_GE(Psnr(got, want), 40.0) << what;
    } else {
      EXPECT_EQ(result, full) << what;
    }
  }

  std::unique_ptr<CServiceProcess> service_;
  // Also what the EXEC cases with kSourceImageBytes send.
  std::string source_;
};

// GET answers with the path of a result file, which is read back for the comparison.
TEST_F(PerfShrink, GetThumbnailsKeepSizeMetadataAndTheLinesBeforeThem) {
  struct Case {
    const char* query;
    std::vector<std::string> lines;  // the chain, as the full decode runs it
    // |named| picks how FullDecode runs the lines, |shortcut| whether Compare expects near or
    // identical pictures. The itpmode=3 case is a lone thumbnail yet expects identical bytes,
    // since bilinear scaling does not shrink on load.
    bool named, shortcut;
  } cases[] = {
      {"cmd=thumb&w=200", {"cmd=thumb&w=200"}, false, true},
      {"cmd=thumb&w=160&h=160&fit=true", {"cmd=thumb&w=160&h=160&fit=true"}, false, true},
      {"cmd=resize&w=640", {"cmd=resize&w=640"}, false, true},
      {"cmd=thumb&w=200&itpmode=3", {"cmd=thumb&w=200&itpmode=3"}, false, false},
      {"cmd=thumbveil",
       {"cmd=thumb&w=200", "cmd=layernew&name=veil&bgcolor=#40FFFFFF",
        "cmd=layerblend&method=normal&from=veil&to=background"},
       true,
       true},
      {"cmd=cropthumb", {"cmd=crop&x=200&y=100&w=2400&h=1800", "cmd=thumb&w=200"}, true, false},
      {"cmd=turnthumb", {"cmd=rotate&angle=90", "cmd=thumb&w=200"}, true, false},
      {"cmd=layerthumb",
       {"cmd=layernew&name=veil&bgcolor=#40FFFFFF",
        "cmd=layerblend&method=normal&from=veil&to=background", "cmd=thumb&w=200"},
       true,
       false},
  };
  for (const Case& c : cases) {
    std::u16string path;
    ASSERT_EQ(service_->Get(FromUtf8(service_->Path("pictures/photo.jpg")), FromUtf8(c.query), u"",
                            &path),
              0)
        << c.query;
    Compare(c.query, service_->ReadFile(ToUtf8(path)), FullDecode(c.lines, c.named), c.shortcut);
  }
  // The folder default command takes the shortcut too; the request's crop then works on the
  // thumbnail, as it would after a full decode.
  std::u16string path;
  // The request names only the crop; the thumbnail comes from Command0 for /gallery/ and runs
  // first. It is about 150 x 112, so the 100 x 80 crop fits inside it. Had the crop worked on the
  // full photo, the size would be the same but the pixels would not, and the 40 dB check would
  // catch it.
  ASSERT_EQ(service_->Get(FromUtf8(service_->Path("gallery/photo.jpg")), u"cmd=crop&w=100&h=80",
                          u"", &path),
            0);
  Compare("folder default", service_->ReadFile(ToUtf8(path)),
          FullDecode({"cmd=thumb&w=150", "cmd=crop&w=100&h=80"}, false), true);
}

TEST_F(PerfShrink, ExecThumbnailsFromAPathAndFromBytes) {
  const std::string path_data = service_->Path("pictures/photo.jpg");  // sent as UTF-16 text
  struct Case {
    const char* what;
    int16_t kind;
    std::string data;
    // The closing encode line has no counterpart in |lines|, because FullDecode encodes in
    // SaveStream. It gives no quality, so the service's setting of 90 applies.
    const char* commands;
    // For the named case these repeat the text of Command/cropthumb.vtcmd and must change along
    // with it.
    std::vector<std::string> lines;
    bool named, shortcut;
  } cases[] = {
      {"bytes, thumb",
       vt4::protocol::kSourceImageBytes,
       source_,
       "cmd=thumb&w=200\ncmd=encode&format=jpg",
       {"cmd=thumb&w=200"},
       false,
       true},
      {"path, resize then gray",
       vt4::protocol::kSourceServerPath,
       path_data,
       "cmd=resize&w=320&h=200\ncmd=gray\ncmd=encode&format=jpg",
       {"cmd=resize&w=320&h=200", "cmd=gray"},
       false,
       true},
      {"bytes, named crop then thumb",
       vt4::protocol::kSourceImageBytes,
       source_,
       "cmd=cropthumb\ncmd=encode&format=jpg",
       {"cmd=crop&x=200&y=100&w=2400&h=1800", "cmd=thumb&w=200"},
       true,
       false},
      {"bytes, rotate then thumb",
       vt4::protocol::kSourceImageBytes,
       source_,
       "cmd=rotate&angle=90\ncmd=thumb&w=200\ncmd=encode&format=jpg",
       {"cmd=rotate&angle=90", "cmd=thumb&w=200"},
       false,
       false},
  };
  for (const Case& c : cases) {
    vt4::protocol::ExecReply body;
    std::string bytes;
    // Unlike GET, EXEC returns the encoded picture itself, so |bytes| goes to Compare without
    // reading a file.
    ASSERT_EQ(service_->Exec(c.kind, c.data, FromUtf8(c.commands), &body, &bytes), 0) << c.what;
    Compare(c.what, bytes, FullDecode(c.lines, c.named), c.shortcut);
  }
}

}  // namespace
