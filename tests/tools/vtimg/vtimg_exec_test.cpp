// vtimg and EXEC run the same line loop: one command text, run by both on one home (its
// settings, named commands, frames and pictures), gives the same bytes or the same failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image_status.h"
#include "imaging/pipeline.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/test_home.h"
#include "tests/e2e/service_process.h"
#include "tests/tools/vtimg/vtimg_run.h"

namespace {

namespace fs = std::filesystem;
using vt4::test::CServiceProcess;
using vt4::test::FailureCode;
using vt4::test::RunVtimg;
using vt4::test::VtimgRun;

class VtimgAndExec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Settings a default run would not show: the qualities, the resize limit.
    service_ = new CServiceProcess(
        "[ImageProcessing]\r\nImageJpegQuality=61\r\nImageWebpQuality=33\r\n"
        "MaxResizeWidth=700\r\n");
    const std::string home = service_->Home();
    const fs::path samples = fs::path(VT4_SOURCE_DIR) / "samples";
    fs::create_directories(home + "/Command/Images");
    fs::create_directories(home + "/Frame");
    for (const auto& e : fs::directory_iterator(samples / "commands"))
      fs::copy_file(e.path(), home + "/Command/" + e.path().filename().string());
    for (const auto& e : fs::directory_iterator(samples / "frames"))
      fs::copy_file(e.path(), home + "/Frame/" + e.path().filename().string());
    fs::copy_file(samples / "images" / "logo.png", home + "/Command/Images/logo.png");
    ASSERT_TRUE(vt4::test::WritePicture(home + "/photo.jpg", 1600, 1200));
    ASSERT_TRUE(vt4::test::WritePicture(home + "/clear.png", 300, 200, true));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static CServiceProcess* service_;
};
CServiceProcess* VtimgAndExec::service_ = nullptr;

TEST_F(VtimgAndExec, OneCommandTextGivesTheSameBytesOrTheSameFailure) {
  struct Case {
    const char* source;
    const char* lines;
    int32_t code;  // EXEC's reply code; vtimg reports the same
  } cases[] = {
      // A thumbnail first: both decode the JPEG reduced, to the same size.
      {"photo.jpg", "cmd=thumb&w=120&h=90\ncmd=encode&format=png", 0},
      // The home's ImageJpegQuality and ImageWebpQuality when the line names none.
      {"photo.jpg", "cmd=thumb&w=200\ncmd=encode&format=jpg", 0},
      {"photo.jpg", "cmd=rotate&angle=90\ncmd=sepia\ncmd=thumb&w=90\ncmd=encode&format=webp", 0},
      {"photo.jpg", "cmd=thumb&w=64\ncmd=encode&format=jpg&quality=20", 0},
      {"clear.png", "cmd=thumb&w=100\ncmd=encode&format=webp&lossless=true", 0},
      // Named commands with placeholders, frames and pictures of the home.
      {"photo.jpg", "cmd=mythumb&w=100&h=80\ncmd=encode&format=png", 0},
      {"photo.jpg", "cmd=postcard&caption=Hello\ncmd=encode&format=png", 0},
      {"photo.jpg", "cmd=duotone\ncmd=thumb&w=80\ncmd=encode&format=bmp", 0},
      // Lines after the encode line are not run.
      {"photo.jpg", "cmd=thumb&w=40\ncmd=encode&format=png\ncmd=rotate&angle=90", 0},
      {"photo.jpg", "cmd=encode&format=png&quality=5\ncmd=nosuch", 0},
      // The home's MaxResizeWidth bounds the resize.
      {"photo.jpg", "cmd=thumb&w=50\ncmd=resize&w=900&h=10\ncmd=encode&format=png", 0},
      // Failures: a name with no file, a picture or frame the home does not have, a format
      // the encoder does not know.
      {"photo.jpg", "cmd=nosuch\ncmd=encode&format=png", vt4::protocol::kRcNamedCommandMissing},
      {"photo.jpg", "cmd=merge&file=nosuch.png\ncmd=encode&format=png",
       vt4::imaging::WireCode(vt4::imaging::ImageStatus::FileNotFound)},
      {"photo.jpg", "cmd=thumb&w=50\ncmd=frame&name=nosuch\ncmd=encode&format=png",
       vt4::imaging::WireCode(vt4::imaging::ImageStatus::InvalidParameter)},
      {"photo.jpg", "cmd=thumb&w=20\ncmd=encode&format=xyz",
       vt4::imaging::WireCode(vt4::imaging::ImageStatus::InvalidParameter)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string source = service_->Path(c.source);
    vt4::protocol::ExecReply reply;
    std::string exec_bytes;
    const int32_t exec_code = service_->Exec(vt4::protocol::kSourceServerPath, source,
                                             vt4::platform::FromUtf8(c.lines), &reply, &exec_bytes);
    EXPECT_EQ(exec_code, c.code);

    std::vector<std::string> args{"--home", service_->Home(), source, "-"};
    std::string text = c.lines;
    for (size_t start = 0, end; start <= text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(start, end - start));
    }
    const VtimgRun run = RunVtimg(args, service_->Home());
    if (exec_code == 0) {
      ASSERT_EQ(run.exit, 0) << run.err;
      EXPECT_FALSE(exec_bytes.empty());
      EXPECT_TRUE(run.out == exec_bytes)
          << "vtimg wrote " << run.out.size() << " bytes, EXEC answered " << exec_bytes.size();
    } else {
      EXPECT_EQ(run.exit, 1);
      EXPECT_EQ(FailureCode(run.err), exec_code) << run.err;
      EXPECT_TRUE(run.out.empty());
    }
  }
}

TEST_F(VtimgAndExec, AnEncodeLineWithAPathSavesThereInBoth) {
  const std::string source = service_->Path("photo.jpg");
  // The service saves only inside SaveFolders, which this home names none of: refused.
  vt4::protocol::ExecReply reply;
  EXPECT_EQ(service_->Exec(vt4::protocol::kSourceServerPath, source,
                           vt4::platform::FromUtf8("cmd=thumb&w=30\ncmd=encode&path=" +
                                                   service_->Path("exec.png")),
                           &reply, nullptr),
            vt4::imaging::WireCode(vt4::imaging::ImageStatus::AccessDenied));
  // vtimg runs with its user's own rights and saves where it is told.
  const VtimgRun run = RunVtimg({"--home", service_->Home(), source, "unused.png", "cmd=thumb&w=30",
                                 "cmd=encode&path=" + service_->Path("vtimg.png")},
                                service_->Home());
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, service_->Path("vtimg.png") + "\n");
  EXPECT_EQ(vt4::test::PictureSize(service_->Path("vtimg.png")), std::make_pair(30, 22));
  EXPECT_FALSE(fs::exists(service_->Path("unused.png")));
}

TEST(Vtimg, NamedCommandsNeedAHome) {
  vt4::test::TempFolder folder;
  ASSERT_TRUE(vt4::test::WritePicture(folder / "in.png", 40, 30));
  const VtimgRun run =
      RunVtimg({folder / "in.png", folder / "out.png", "cmd=mythumb"}, folder.path());
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(FailureCode(run.err), vt4::imaging::kPipelineUnknownCommand);
  EXPECT_NE(run.err.find("--home"), std::string::npos) << run.err;
  const VtimgRun bad =
      RunVtimg({"--home", folder / "missing", folder / "in.png", folder / "o.png"}, folder.path());
  EXPECT_EQ(bad.exit, 2);
}

}  // namespace
