// The result cache of the real service against a hostile or broken disk: forged index lines,
// a crash under load, folders deleted while serving, a full or read-only cache, and who may
// read the results.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "cache/result_files.h"
#include "platform/text.h"
#include "tests/common/test_home.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;
namespace fs = std::filesystem;

namespace {

constexpr char kUuid[] = "0123abcd-0000-4000-8000-00000000000";

// Result files in the cache folder's sub-folders, by path.
std::set<std::string> ResultFiles(const std::string& cache) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(cache, ec))
    if (e.is_regular_file() && vt4::cache::IsResultFileName(e.path().filename().string()) &&
        vt4::cache::IsSubFolderName(e.path().parent_path().filename().string()))
      out.insert(e.path().string());
  return out;
}

// The paths index.dat lists.
std::set<std::string> IndexedPaths(const CServiceProcess& s) {
  std::set<std::string> out;
  std::string text = s.ReadFile("Cache/index.dat");
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    size_t a = line.find(','), b = line.rfind(',');
    if (a != std::string::npos && b > a) out.insert(line.substr(a + 1, b - a - 1));
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return out;
}

size_t CountLines(const CServiceProcess& s, const std::string& needle) {
  size_t n = 0;
  for (const std::string& l : s.LogLines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

class HostileCache : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("VINTOR4_MAINTENANCE_MS"); }
  void Make(const std::string& ini = std::string()) {
    service_ = std::make_unique<CServiceProcess>(ini);
    photo_ = service_->Path("pictures/photo.jpg");
    ASSERT_TRUE(vt4::test::WritePicture(photo_, 320, 240));
  }
  void Boot(const std::string& ini = std::string()) {
    Make(ini);
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  // One thumbnail request of width |w|; the result path, or empty on failure.
  std::string Thumb(int w, int32_t* code = nullptr) {
    std::u16string text;
    int32_t rc =
        service_->Get(FromUtf8(photo_), FromUtf8("cmd=thumb&w=" + std::to_string(w)), u"", &text);
    if (code) *code = rc;
    return rc == 0 ? ToUtf8(text) : std::string();
  }
  std::unique_ptr<CServiceProcess> service_;
  std::string photo_;
};

// index.dat lines that point outside the cache (directly, through "..", through a symlinked
// sub-folder) are neither served nor deleted, however hard eviction runs.
TEST_F(HostileCache, ForgedIndexLinesOutsideTheCacheAreLeftAlone) {
  setenv("VINTOR4_MAINTENANCE_MS", "40", 1);  // eviction every 200 ms
  Make("MaxCacheSize=4\r\n");
  const std::string cache = service_->Path("Cache");
  fs::create_directories(service_->Path("secret"));
  fs::create_directories(cache + "/cache0000");
  std::vector<std::string> victims;
  for (int i = 0; i < 3; ++i) {
    victims.push_back(service_->Path("secret/") + kUuid + std::to_string(i) + ".jpg");
    service_->WriteFile("secret/" + fs::path(victims.back()).filename().string(), "private");
  }
  fs::create_directory_symlink(service_->Path("secret"), cache + "/cache0005");
  std::string forged = "\xEF\xBB\xBF";
  forged += "k0," + victims[0] + ",100000000\r\n";
  forged += "k1," + cache + "/cache0000/../../secret/" + kUuid + "1.jpg,100000000\r\n";
  forged += "k2," + cache + "/cache0005/" + kUuid + "2.jpg,100000000\r\n";
  service_->WriteFile("Cache/index.dat", forged);
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");

  for (int w = 40; w < 60; ++w) {
    std::string result = Thumb(w);
    ASSERT_FALSE(result.empty()) << w;
    EXPECT_EQ(result.rfind(cache + "/cache", 0), 0u) << result;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const std::string& v : victims) {
    EXPECT_TRUE(fs::exists(v)) << v;
    EXPECT_EQ(service_->ReadFile("secret/" + fs::path(v).filename().string()), "private");
  }
  EXPECT_EQ(service_->Stop(), 0);
  for (const std::string& v : victims) EXPECT_EQ(IndexedPaths(*service_).count(v), 0u) << v;
}

// A SIGKILL under load, then a restart: result files no index line lists are gone, the listed
// ones stay, and files that are not results are not touched.
TEST_F(HostileCache, KillDuringLoadThenRestartLeavesNoUnlistedResult) {
  setenv("VINTOR4_MAINTENANCE_MS", "50", 1);  // index.dat saved every 250 ms when changed
  Boot();
  for (int w = 20; w < 30; ++w) ASSERT_FALSE(Thumb(w).empty()) << w;
  const std::string cache = service_->Path("Cache");
  ASSERT_TRUE(vt4::test::WaitFor([&] { return IndexedPaths(*service_).size() == 10; }))
      << "index.dat never listed the first results";
  service_->WriteFile("Cache/cache0000/notes.txt", "mine");

  // Results keep coming while index.dat is saved now and then: some are unlisted at the kill.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    for (int w = 100; !stop && w < 2000; ++w) Thumb(w);
  });
  ASSERT_TRUE(vt4::test::WaitFor([&] { return ResultFiles(cache).size() >= 40; }));
  service_->Kill();
  stop = true;
  load.join();
  const std::set<std::string> listed = IndexedPaths(*service_);
  const std::set<std::string> before = ResultFiles(cache);
  size_t unlisted = 0;
  for (const std::string& f : before) unlisted += listed.count(f) == 0;
  EXPECT_GT(unlisted, 0u) << "the kill left nothing unlisted; the test shows nothing";

  unsetenv("VINTOR4_MAINTENANCE_MS");
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  const std::set<std::string> after = ResultFiles(cache);
  for (const std::string& f : after) EXPECT_EQ(listed.count(f), 1u) << f << " is not listed";
  for (const std::string& f : listed)
    if (before.count(f)) EXPECT_EQ(after.count(f), 1u) << f << " was listed and is gone";
  EXPECT_EQ(service_->ReadFile("Cache/cache0000/notes.txt"), "mine");
  // The listed results still answer as hits.
  ASSERT_FALSE(Thumb(20).empty());
  EXPECT_NE(service_->RequestLines().back().find(",1,"), std::string::npos)
      << service_->RequestLines().back();
}

// The cache folder deleted while the service runs: the next miss makes the folders again, and
// a hit whose file has gone is made anew instead of naming a missing file.
TEST_F(HostileCache, FoldersDeletedWhileServingComeBack) {
  Boot();
  std::string first = Thumb(70);
  ASSERT_FALSE(first.empty());
  fs::remove_all(service_->Path("Cache"));
  for (int w : {71, 72, 73, 70}) {
    int32_t code = -1;
    std::string result = Thumb(w, &code);
    EXPECT_EQ(code, 0) << w;
    EXPECT_TRUE(fs::exists(result)) << w << " " << result;
  }
  // The request for 70 was a hit before the deletion and a miss after it.
  EXPECT_NE(service_->RequestLines().back().find(",0,"), std::string::npos)
      << service_->RequestLines().back();
  EXPECT_EQ(CountLines(*service_, "Cannot write a result file"), 0u);
}

// Results are for the service's own group and for the accounts sitegrant named in the cache
// folder's ACL (the web server), not for every account.
TEST_F(HostileCache, ResultFilesAreNotReadableByEveryAccount) {
  Boot();
  std::string result = Thumb(80);
  ASSERT_FALSE(result.empty());
  struct stat st {};
  ASSERT_EQ(stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << std::oct << (st.st_mode & 0777);
  ASSERT_EQ(stat(fs::path(result).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);
  EXPECT_EQ(service_->Stop(), 0);
  ASSERT_EQ(stat(service_->Path("Cache/index.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);

  if (geteuid() != 0 || !getpwnam("www-data")) GTEST_SKIP() << "needs root and www-data";
  const std::string sitegrant = VT4_BINARY_DIR "/tools/sitegrant";
  ASSERT_EQ(
      std::system(("'" + sitegrant + "' -file '" + service_->Path("Cache") + "' -account www-data")
                      .c_str()),
      0);
  // The home itself lets www-data pass, as an operator's web root would.
  chmod(service_->Home().c_str(), 0755);
  ASSERT_TRUE(service_->Start());
  std::string later = Thumb(81);
  ASSERT_FALSE(later.empty());
  for (const std::string& path : {result, later}) {
    std::string cmd = "runuser -u www-data -- head -c 2 '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << path << " is not readable by www-data";
    cmd = "runuser -u nobody -- head -c 2 '" + path + "' >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0) << path << " is readable by nobody";
  }
}

// A full and then a read-only cache: requests fail with 207 as before, and the log says why,
// once per burst. The cache lives on a small tmpfs in a mount namespace of the test's own.
TEST_F(HostileCache, FullAndReadOnlyCacheAreLoggedOncePerBurst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  Make("CachePath=small\r\nCacheSubFolders=2\r\n");
  const std::string small = service_->Path("small");
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k"), 0);
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");

  int failed = 0;
  for (int w = 200; w < 320 && failed < 10; ++w) {
    int32_t code = -1;
    Thumb(w, &code);
    if (code != 0) {
      EXPECT_EQ(code, 207) << w;
      ++failed;
    }
  }
  EXPECT_EQ(failed, 10) << "the tmpfs never filled up";
  EXPECT_EQ(CountLines(*service_, "Cannot write a result file: disk full"), 1u);

  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (int w = 400; w < 410; ++w) {
    int32_t code = -1;
    Thumb(w, &code);
    EXPECT_EQ(code, 207) << w;
  }
  EXPECT_EQ(CountLines(*service_, "Cannot write a result file: read-only file system"), 1u);
  EXPECT_EQ(service_->Stop(), 0);
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
