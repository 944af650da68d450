// Hostile requests against the real service: saves outside the save folders or through links,
// impersonation that fails, sources that are no regular files, relative paths, and requests
// that would take unbounded memory or time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/common/test_account.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;
namespace fs = std::filesystem;

namespace {

size_t CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class Hostile : public ::testing::Test {
 protected:
  void Boot(const std::string& ini = std::string(), int width = 320, int height = 240) {
    service_ = std::make_unique<CServiceProcess>(ini);
    photo_ = service_->Path("pictures/photo.jpg");
    ASSERT_TRUE(vt4::test::WritePicture(photo_, width, height));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  int32_t Exec(const std::string& path, const std::u16string& lines) {
    vt4::protocol::ExecReply body;
    return service_->Exec(vt4::protocol::kSourceServerPath, path, lines, &body, nullptr);
  }
  int32_t Get(const std::string& path, const std::u16string& query, std::u16string* text) {
    return service_->Get(FromUtf8(path), query, u"", text);
  }
  // The service still answers an ordinary request.
  void ExpectAnswering() {
    std::u16string text;
    EXPECT_EQ(Get(photo_, u"cmd=thumb&w=17", &text), 0);
  }
  std::unique_ptr<CServiceProcess> service_;
  std::string photo_;
};

TEST_F(Hostile, SavesStayInsideTheSaveFoldersAndNeverGoThroughALink) {
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nSaveFolders=saved\r\n"));
  const std::string saved = service_->Path("saved"), outside = service_->Path("outside");
  fs::create_directories(saved);
  fs::create_directories(outside);
  // A root-only file that a local user points a link at.
  const std::string victim = outside + "/victim.png";
  service_->WriteFile("outside/victim.png", "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  fs::create_symlink(victim, saved + "/link.png");
  fs::create_symlink(outside, saved + "/out");
  struct Case {
    std::string path;
    int32_t code;
  } cases[] = {
      {saved + "/ok.png", 0},
      {saved + "/link.png", 212},
      {saved + "/out/through-parent.png", 212},
      {outside + "/direct.png", 212},
      {saved + "/../outside/dots.png", 212},
      {"/etc/vt4-hostile-save.png", 212},
      {"saved/relative.png", 212},
      {saved + "/nosuch/x.png", 207},  // inside, but no such folder: the write fails
  };
  for (const Case& c : cases)
    EXPECT_EQ(Exec(photo_, FromUtf8("cmd=gray\ncmd=encode&path=" + c.path)), c.code) << c.path;
  EXPECT_EQ(vt4::test::PictureSize(saved + "/ok.png"), std::make_pair(320, 240));
  EXPECT_EQ(service_->ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(saved + "/link.png"));
  for (const char* made : {"/through-parent.png", "/direct.png", "/dots.png"})
    EXPECT_FALSE(fs::exists(outside + made)) << made;
  EXPECT_FALSE(fs::exists("/etc/vt4-hostile-save.png"));
  for (const auto& e : fs::directory_iterator(saved))
    EXPECT_EQ(e.path().filename().string().rfind(".vt4-", 0), std::string::npos) << e.path();
  const auto lines = service_->LogLines();
  EXPECT_EQ(CountContaining(lines, "# Save refused, "), 6u);
  EXPECT_EQ(
      CountContaining(lines, "# Save refused, outside the SaveFolders: " + outside + "/direct.png"),
      1u);
}

TEST_F(Hostile, WithoutSaveFoldersNothingIsSavedOnTheServiceMachine) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string target = service_->Path("anywhere.png");
  EXPECT_EQ(Exec(photo_, FromUtf8("cmd=encode&path=" + target)), 212);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(CountContaining(service_->LogLines(), "# Save refused, no SaveFolders are configured"),
            1u);
}

TEST_F(Hostile, SourcesThatAreNoRegularFilesAnswerAsMissingAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string fifo = service_->Path("pictures/pipe.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(service_->Path("Command/Images/pipe.png").c_str(), 0666), 0);
  service_->WriteFile("Command/pipelayer.vtcmd", "cmd=layernew&name=p&file=pipe.png\r\n");
  struct Case {
    std::string path;
    int32_t get, exec;
  } cases[] = {
      {fifo, 102, 210},
      {"/dev/zero", 102, 210},
      {service_->Path("pictures"), 102, 210},
      {"pictures/photo.jpg", 102, 210},  // relative: the service's working folder is no answer
      {"./photo.jpg", 102, 210},
  };
  // More blocked workers than the service has would stop it if any request blocked.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      std::u16string text;
      EXPECT_EQ(Get(c.path, u"cmd=thumb&w=20", &text), c.get) << c.path;
      EXPECT_EQ(Exec(c.path, u"cmd=encode&format=png"), c.exec) << c.path;
    }
  }
  std::u16string text;
  EXPECT_EQ(Get(photo_, u"cmd=pipelayer", &text), 210);  // a layer picture that is a FIFO
  ExpectAnswering();
}

TEST_F(Hostile, ResizeThenEightRotationsIsRefusedWithinThePixelBudget) {
  // No time limit: a slow (sanitizer) build must still reach the budget first.
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nMaxRequestSeconds=0\r\n"));
  std::u16string lines = u"cmd=resize&w=2048&h=2048\n";
  for (int i = 0; i < 8; ++i) lines += u"cmd=rotate&angle=33\n";
  lines += u"cmd=encode&format=png";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec(photo_, lines), 203);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("VmHWM_kB", std::to_string(service_->StatusKb("VmHWM")));
  EXPECT_EQ(CountContaining(
                service_->LogLines(),
                "# Request stopped, over its pixel budget (MaxRequestPixels=200000000): " + photo_),
            1u);
  // The same through GET, with a named command: refused and not cached.
  std::string named = "cmd=resize&w=2048&h=2048\r\n";
  for (int i = 0; i < 8; ++i) named += "cmd=rotate&angle=33\r\n";
  service_->WriteFile("Command/spin.vtcmd", named);
  const size_t cached = service_->FileCount("Cache");
  std::u16string text;
  EXPECT_EQ(Get(photo_, u"cmd=spin", &text), 203);
  EXPECT_EQ(service_->FileCount("Cache"), cached);
  ExpectAnswering();
}

TEST_F(Hostile, FifteenNewLayersOnALargePictureAreRefused) {
  // 25 megapixels a layer: four fit into the budget, the fifth does not.
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nMaxRequestPixels=100000000\r\n", 5000, 5000));
  std::string named;
  for (int i = 0; i < 15; ++i) named += "cmd=layernew&name=l" + std::to_string(i) + "\r\n";
  named += "cmd=layerblend&from=l0&to=background\r\n";
  service_->WriteFile("Command/layers15.vtcmd", named);
  std::u16string text;
  EXPECT_EQ(Get(photo_, u"cmd=layers15", &text), 203);
  RecordProperty("VmHWM_kB", std::to_string(service_->StatusKb("VmHWM")));
  EXPECT_EQ(CountContaining(service_->LogLines(), "# Request stopped, over its pixel budget"), 1u);
  ExpectAnswering();
}

TEST_F(Hostile, OilPaintWithAHugeRadiusIsStoppedByTheTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nMaxRequestSeconds=1\r\n", 3000, 3000));
  std::u16string lines;
  for (int i = 0; i < 8; ++i) lines += u"cmd=oilpaint&radius=1000000\n";
  lines += u"cmd=encode&format=png";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec(photo_, lines), 209);
  RecordProperty(
      "seconds",
      std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
  EXPECT_EQ(
      CountContaining(service_->LogLines(),
                      "# Request stopped, past its time limit (MaxRequestSeconds=1): " + photo_),
      1u);
  ExpectAnswering();
}

TEST_F(Hostile, ALineBreakInAPathIsLoggedAsOneLine) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::u16string text;
  const std::string forged = "/nonexistent/x\r\n00:00:00 # Service stopped\r\n.jpg";
  EXPECT_EQ(Get(forged, u"", &text), 102);
  EXPECT_EQ(Get(photo_, u"cmd=thumb\r\n00:00:00 fake,0,/a.jpg,,0,0", &text), 103);
  const auto lines = service_->LogLines();
  for (const auto& l : lines) EXPECT_NE(l.rfind("00:00:00 ", 0), 0u) << l;
  EXPECT_EQ(CountContaining(lines, "/nonexistent/x\\x0D\\x0A00:00:00 # Service stopped"), 1u);
}

// Impersonation against the real service: a throw-away account, the PAM file of the tree.
class HostileImpersonation : public Hostile {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    setenv("VINTOR4_PAM_DIR", VT4_SOURCE_DIR "/impersonation/pam", 1);
    account_ = std::make_unique<vt4::test::CTestAccount>();
    ASSERT_TRUE(account_->ok());
  }
  // Replaces the impersonation entry and waits until the service has read it.
  void SetEntry(const std::string& password) {
    std::string ini = base_ini_ + "[Impersonation]\r\nImpersonate0=/private/;" + account_->user() +
                      ";" + password + "\r\n";
    service_->WriteFile("vintor4.ini", ini);
  }
  // Repeats the request until the reloaded entry shows in its answer (the watcher is quick,
  // but asynchronous).
  int32_t GetUntil(int32_t want, std::u16string* text) {
    int32_t code = -1;
    for (int i = 0; i < 200 && code != want; ++i) {
      code = Get(secret_, u"cmd=thumb&w=50", text);
      if (code != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return code;
  }

  std::unique_ptr<vt4::test::CTestAccount> account_;
  std::string base_ini_, secret_;
};

TEST_F(HostileImpersonation, AWrongPasswordRefusesTheFileAndNoCachedCopyIsServed) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  base_ini_ = service_->ReadFile("vintor4.ini");
  // Readable by root alone, in a folder every account may enter.
  secret_ = service_->Path("private/secret.jpg");
  ASSERT_TRUE(vt4::test::WritePicture(secret_, 200, 100));
  ASSERT_EQ(chmod(service_->Path("private").c_str(), 0755), 0);
  ASSERT_EQ(chmod(service_->Home().c_str(), 0755), 0);
  ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);

  // Before any entry the service reads it itself, and caches the result.
  std::u16string as_service, text;
  ASSERT_EQ(Get(secret_, u"cmd=thumb&w=50", &as_service), 0);
  const size_t cached = service_->FileCount("Cache");

  // A wrong password: refused as a file that cannot be read, and the cached result not served.
  SetEntry("wrong-" + account_->password());
  EXPECT_EQ(GetUntil(102, &text), 102);
  EXPECT_EQ(Get(secret_, u"cmd=thumb&w=50", &text), 102);
  EXPECT_EQ(Get(secret_, u"cmd=thumb&w=51", &text), 102);  // a miss: nothing made either
  EXPECT_EQ(Exec(secret_, u"cmd=encode&format=png"), 210);
  EXPECT_EQ(service_->FileCount("Cache"), cached);
  auto lines = service_->LogLines();
  EXPECT_GE(CountContaining(lines, "# LogonUser error: 1326"), 1u);
  EXPECT_GE(CountContaining(lines, "# Impersonation failed, source refused: " + secret_), 3u);
  EXPECT_EQ(CountContaining(lines, account_->password()), 0u) << "a password reached the log";

  // The right password: the account may not read the root-only file, so the hit is refused too.
  SetEntry(account_->password());
  EXPECT_EQ(GetUntil(210, &text), 210);
  EXPECT_EQ(service_->FileCount("Cache"), cached);
  // Once the account may read it, the cached result is served to it (chown keeps the time).
  ASSERT_EQ(chown(secret_.c_str(), account_->uid(), account_->gid()), 0);
  EXPECT_EQ(Get(secret_, u"cmd=thumb&w=50", &text), 0);
  EXPECT_EQ(text, as_service);
}

TEST_F(HostileImpersonation, SavesRunAsTheAccountOfTheirEntry) {
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nSaveFolders=private\r\n"));
  base_ini_ = service_->ReadFile("vintor4.ini");
  const std::string mine = service_->Path("private/mine"), roots = service_->Path("private/root");
  fs::create_directories(mine);
  fs::create_directories(roots);
  ASSERT_EQ(chmod(service_->Home().c_str(), 0755), 0);
  ASSERT_EQ(chmod(service_->Path("private").c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), account_->uid(), account_->gid()), 0);
  ASSERT_EQ(chmod(roots.c_str(), 0755), 0);
  SetEntry(account_->password());
  // Wait for the entry: a save into root's folder is refused once the account is used.
  int32_t code = -1;
  for (int i = 0; i < 200 && code != 207; ++i) {
    code = Exec(photo_, FromUtf8("cmd=encode&path=" + roots + "/x" + std::to_string(i) + ".png"));
    if (code != 207) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(code, 207);  // the account may not write there
  EXPECT_EQ(Exec(photo_, FromUtf8("cmd=encode&path=" + mine + "/ok.png")), 0);
  struct stat st {};
  ASSERT_EQ(stat((mine + "/ok.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_->uid());
  // A wrong password refuses the save without trying it as the service.
  SetEntry("wrong-" + account_->password());
  code = -1;
  for (int i = 0; i < 200 && code != 212; ++i) {
    code = Exec(photo_, FromUtf8("cmd=encode&path=" + mine + "/refused.png"));
    if (code != 212) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(code, 212);
  EXPECT_GE(CountContaining(service_->LogLines(), "# Impersonation failed, save refused: "), 1u);
}

}  // namespace
