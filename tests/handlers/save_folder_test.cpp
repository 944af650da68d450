// Saves on the service machine: only inside the listed folders, never through a link, and
// through a temporary file renamed into place.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "handlers/save_folder.h"
#include "imaging/image.h"
#include "platform/text.h"
#include "tests/common/test_home.h"

namespace vt4::test {

using config::CServiceConfig;
using handlers::CSaveTarget;
using handlers::IsInsideFolder;

namespace {

using imaging::CBaseImage;
using imaging::ImageStatus;
using Result = CSaveTarget::Result;

// Exercises saving pictures to disk against a real directory tree that holds links and a FIFO. A
// save takes two steps: Open judges the path against the listed folders and yields a folder
// descriptor and a name, then SaveFileAt writes that name under the descriptor and deals with
// whatever already stands there. SetUp builds the tree afresh for each SaveTarget test, and the
// tests inspect the disk afterwards through Read, Names and stat calls. The last test covers the
// settings that supply the folder list and the pixel and time bounds.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hidden names are kept and only "." and ".." dropped, so a leftover temporary shows up even if
// its name starts with a dot. The order is that of readdir, so comparing with a fixed list is
// reliable only for a single entry.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
      names.push_back(e->d_name);
  closedir(d);
  return names;
}

// A plain prefix test would accept "/srv/savedx" for "/srv/saved". An empty folder must contain
// nothing, although the empty string is a prefix of every path.
TEST(IsInsideFolder, ComparesWholeComponents) {
  struct Case {
    const char *real, *folder;
    bool inside;
  } cases[] = {
      {"/srv/saved", "/srv/saved", true},
      {"/srv/saved/a/b", "/srv/saved", true},
      {"/srv/saved/a", "/srv/saved/", true},
      {"/srv/savedx", "/srv/saved", false},
      {"/srv", "/srv/saved", false},
      {"/anything", "/", true},
      {"/srv/saved", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsInsideFolder(c.real, c.folder), c.inside) << c.real << " in " << c.folder;
}

class SaveTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = home_ / "saved";
    outside_ = home_ / "outside";
    ASSERT_EQ(mkdir(saved_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((saved_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    // A parent link that leads out, one that stays inside, and a last-component link.
    ASSERT_EQ(symlink(outside_.c_str(), (saved_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink((saved_ + "/sub").c_str(), (saved_ + "/alias").c_str()), 0);
    victim_ = outside_ + "/victim.png";
    // Known content outside the listed folder: a write that followed link.png would change these
    // bytes.
    test::WriteFile(victim_, "precious");
    ASSERT_EQ(symlink(victim_.c_str(), (saved_ + "/link.png").c_str()), 0);
    // A blocking open of a FIFO for writing waits for a reader, so a save that simply opened this
    // name would hang.
    ASSERT_EQ(mkfifo((saved_ + "/fifo.png").c_str(), 0644), 0);
    ASSERT_EQ(image_.CreateCanvas(8, 6, 0xFF336699), ImageStatus::Ok);
  }

  test::TempHome home_;
  std::string saved_, outside_, victim_;
  CBaseImage image_;
};

// A missing folder is reported as missing only under a listed folder; outside, "/nosuch/a.png"
// gets the same refusal as a path whose folder exists.
TEST_F(SaveTarget, OnlyInsideTheListedFoldersWithoutLinksLeadingOut) {
  struct Case {
    std::string path;
    Result result;
  } cases[] = {
      {saved_ + "/a.png", Result::kOk},
      {saved_ + "/sub/a.png", Result::kOk},
      {saved_ + "/alias/a.png", Result::kOk},  // a link that stays inside
      {saved_ + "/sub/../a.png", Result::kOk},
      {saved_ + "/out/a.png", Result::kRefused},  // a parent link leading out
      {saved_ + "/../outside/a.png", Result::kRefused},
      {outside_ + "/a.png", Result::kRefused},
      {"/etc/a.png", Result::kRefused},
      {"saved/a.png", Result::kRefused},  // relative
      {saved_ + "/", Result::kRefused},   // no name
      {saved_ + "/..", Result::kRefused},
      {saved_ + "/nosuch/a.png", Result::kFolderMissing},
      {outside_ + "/nosuch/a.png", Result::kRefused},
  };
  for (const Case& c : cases) {
    CSaveTarget target;
    std::string why;
    EXPECT_EQ(target.Open({saved_}, c.path, &why), c.result) << c.path << ": " << why;
    if (c.result == Result::kOk) {
      EXPECT_GE(target.Folder(), 0);
    }
  }
  // An empty list allows nothing: the path refused here is accepted above when its folder is
  // listed.
  CSaveTarget none;
  std::string why;
  EXPECT_EQ(none.Open({}, saved_ + "/a.png", &why), Result::kRefused);
}

// Open accepts both names because their folder is allowed; the refusal comes from SaveFileAt,
// which finds a link or a FIFO under the name.
TEST_F(SaveTarget, TheLastComponentIsNeverWrittenThrough) {
  for (const char* name : {"link.png", "fifo.png"}) {
    CSaveTarget target;
    std::string why;
    ASSERT_EQ(target.Open({saved_}, saved_ + "/" + name, &why), Result::kOk) << why;
    EXPECT_EQ(image_.SaveFileAt(target.Folder(), target.Name(), 90, false),
              ImageStatus::AccessDenied)
        << name;
  }
  EXPECT_EQ(Read(victim_), "precious");
  struct stat st;
  // lstat looks at the link itself; stat would follow it to the victim and could not show that the
  // link survived.
  ASSERT_EQ(lstat((saved_ + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The same holds for a save by path.
  EXPECT_EQ(image_.SaveFile(platform::U16(saved_ + "/link.png"), 90, false),
            ImageStatus::AccessDenied);
  EXPECT_EQ(Read(victim_), "precious");
}

TEST_F(SaveTarget, AReplacedPictureIsANewFileAndNoTemporaryStays) {
  const std::string target_path = saved_ + "/sub/p.png";
  test::WriteFile(target_path, "old");
  // An uncommon mode, so that the check after the save shows the old file's permissions carried
  // over to the new one.
  ASSERT_EQ(chmod(target_path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(target_path.c_str(), &before), 0);
  // A reader holding the old file keeps reading the old bytes whole.
  std::ifstream reader(target_path, std::ios::binary);
  CSaveTarget target;
  std::string why;
  ASSERT_EQ(target.Open({saved_}, target_path, &why), Result::kOk);
  ASSERT_EQ(image_.SaveFileAt(target.Folder(), target.Name(), 90, false), ImageStatus::Ok);
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "old");
  struct stat after;
  ASSERT_EQ(stat(target_path.c_str(), &after), 0);
  // A different inode means the name now leads to another file. The open reader still holds the
  // old inode, so its number cannot have been reused for the new one.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // A PNG signature has its letters at offsets 1 to 3, after a first byte of 0x89.
  EXPECT_EQ(Read(target_path).substr(1, 3), "PNG");
  EXPECT_EQ(Names(saved_ + "/sub"), std::vector<std::string>{"p.png"});
  // An unknown extension fails before anything is written.
  EXPECT_EQ(image_.SaveFileAt(target.Folder(), "x.gif", 90, false), ImageStatus::InvalidParameter);
  EXPECT_EQ(Names(saved_ + "/sub"), std::vector<std::string>{"p.png"});
}

// The settings behind the saves and the working bound, as the service reads them.
TEST(RequestSettings, DefaultsAndValues) {
  test::TempHome home;
  CServiceConfig config;
  ASSERT_TRUE(config.Load(home.path()));
  EXPECT_TRUE(config.SaveFolders().empty());  // no saves on this machine unless listed
  EXPECT_EQ(config.MaxRequestPixels(), 200000000);
  EXPECT_EQ(config.MaxRequestSeconds(), 30);
  config.ReadIniText(
      "[ImageProcessing]\nMaxSourcePixels=1000\nSaveFolders=Saved;;/srv/out/;\"a;b\"\n", false);
  EXPECT_EQ(config.MaxSourcePixels(), 1000);
  EXPECT_EQ(config.MaxRequestPixels(), 2000);  // follows the source bound
  // A relative item is joined to the home folder, the empty item between the two semicolons is
  // dropped, a trailing slash is removed, and quotes keep "a;b" as one folder.
  EXPECT_EQ(config.SaveFolders(),
            (std::vector<std::string>{home / "Saved", "/srv/out", home / "a;b"}));
  config.ReadIniText("[ImageProcessing]\nMaxRequestPixels=5000\nMaxRequestSeconds=0\n", false);
  // An explicit value replaces the derived one, which is twice the source bound: 2 x 1000 gave
  // 2000 above.
  EXPECT_EQ(config.MaxRequestPixels(), 5000);
  EXPECT_EQ(config.MaxRequestSeconds(), 0);
  // This text does not name the source bound or the folders, and both are back at their defaults:
  // nothing remains from the previous read.
  EXPECT_EQ(config.MaxSourcePixels(), 100000000);
  EXPECT_TRUE(config.SaveFolders().empty());
}

}  // namespace
}  // namespace vt4::test
