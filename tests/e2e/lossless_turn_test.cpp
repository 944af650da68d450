// Lossless JPEG turns through the running service: GET and EXEC with LosslessJpegTurns=true
// answer jpegtran's picture; without the setting the picture is decoded and encoded again.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/e2e/service_process.h"
#include "tests/imaging/codecs/jpeg_turn_fixture.h"

using vt4::test::Bytes;
using vt4::test::CServiceProcess;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(LosslessTurnService, GetAndExecAnswerTheTurnedSource) {
  const Bytes source = vt4::test::Jpeg(64, 48, vt4::test::ExifWithOrientation(3));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "LosslessJpegTurns=true" : "LosslessJpegTurns=false");
    CServiceProcess service(std::string("[ImageProcessing]\nLosslessJpegTurns=") +
                            (on ? "true" : "false") + "\nPersistMetadata=true\n");
    ASSERT_TRUE(service.Start()) << service.ReadFile("console.log");
    service.WriteFile("src.jpg", Text(source));

    std::u16string result;
    ASSERT_EQ(service.Get(vt4::platform::FromUtf8(service.Path("src.jpg")), u"cmd=rotate&angle=90",
                          u"", &result),
              0);
    const std::string path = vt4::platform::ToUtf8(result);
    ASSERT_GE(path.size(), 5u);
    EXPECT_EQ(path.substr(path.rfind('.')), ".jpg");
    const Bytes got = Of(service.ReadFile(path));
    EXPECT_EQ(vt4::test::SamePixels(got, vt4::test::Jpegtran(source, "-rotate 270")), on);
    EXPECT_EQ(vt4::test::Decoded(got).exif,
              vt4::test::Decoded(source).exif);  // as the setting keeps it

    std::string bytes;
    vt4::protocol::ExecReply body;
    ASSERT_EQ(service.Exec(vt4::protocol::kSourceImageBytes, Text(source),
                           u"cmd=flip&horizontal=true\ncmd=encode&format=jpg", &body, &bytes),
              0);
    EXPECT_EQ(vt4::test::SamePixels(Of(bytes), vt4::test::Jpegtran(source, "-flip horizontal")),
              on);
    // With a quality of its own the result is encoded again, setting or not.
    ASSERT_EQ(
        service.Exec(vt4::protocol::kSourceImageBytes, Text(source),
                     u"cmd=flip&horizontal=true\ncmd=encode&format=jpg&quality=60", &body, &bytes),
        0);
    EXPECT_FALSE(vt4::test::SamePixels(Of(bytes), vt4::test::Jpegtran(source, "-flip horizontal")));
  }
}

}  // namespace
