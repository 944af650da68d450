/*
 * Checks deletion of files by age and name pattern on real folder trees. Each test creates its
 * files first and, where age matters, builds a remover whose clock stands a chosen time after one
 * file's creation; the other files, made moments apart, are then nearly the same age. Remove's
 * result and what is left on disk are checked separately, since true means that nothing failed,
 * not that something was deleted.
 */
#include "config/file_remover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/file_time.h"
#include "tests/common/test_home.h"

using vt4::test::Exists;
using vt4::test::TempHome;
using vt4::test::WriteFile;

namespace {

// File times count in steps of 100 nanoseconds, 10000 to the millisecond.
constexpr int64_t kMillisecond = 10000;

// The remover's clock set |ms| milliseconds after the creation time of |path|: the tests move the
// clock instead of the files, since a birth time cannot be set.
vt4::config::CFileRemover RemoverAtMs(const std::string& path, int64_t ms) {
  // Read once, so `path` must exist by now. The clock then stands still and keeps working after
  // the file has been deleted.
  vt4::platform::FileTime created = vt4::platform::StatFile(path).creation;
  return vt4::config::CFileRemover(
      [=] { return created + static_cast<vt4::platform::FileTime>(ms * kMillisecond); });
}
vt4::config::CFileRemover RemoverAt(const std::string& path, int64_t seconds) {
  return RemoverAtMs(path, seconds * 1000);
}

}  // namespace

TEST(FileRemover, AgeAgainstDays) {
  // Ages count in whole seconds: with 0 days a file goes once it is a full second old.
  struct Case {
    // A file goes when its age in whole seconds exceeds days * 86400. With 1 day, 86400999 ms is
    // 86400 seconds and stays, while 86401000 ms is 86401 and goes. With -1 even a file 1000000
    // seconds old stays.
    int days;
    int64_t ms;
    bool deleted;
  } cases[] = {
      {0, 0, false},           {0, 999, false},     {0, 1000, true},        {0, 5000, true},
      {1, 86400999, false},    {1, 86401000, true}, {30, 2592001000, true}, {30, 2505600000, false},
      {0, -10000, false},  // created in the future
      {-1, 1000000000, false},
  };
  for (const auto& k : cases) {
    TempHome home;
    WriteFile(home / "a.tmp", "x");
    EXPECT_TRUE(RemoverAtMs(home / "a.tmp", k.ms).Remove(home.path(), "*.*", k.days));
    EXPECT_EQ(!Exists(home / "a.tmp"), k.deleted) << k.days << " days, " << k.ms << " ms";
  }
}

TEST(FileRemover, RecursesAndKeepsFolders) {
  TempHome home;
  std::filesystem::create_directories(home / "a/b/c");
  for (const char* f : {"top", "a/one", "a/b/two.dat", "a/b/c/three"}) WriteFile(home / f, "x");
  // Three days against a limit of one leaves ample room for the files created slightly after
  // "top".
  EXPECT_TRUE(RemoverAt(home / "top", 3 * 86400).Remove(home.path(), "*.*", 1));
  for (const char* f : {"top", "a/one", "a/b/two.dat", "a/b/c/three"})
    EXPECT_FALSE(Exists(home / f)) << f;
  for (const char* d : {"a", "a/b", "a/b/c"})
    EXPECT_TRUE(std::filesystem::is_directory(home / d)) << d;
}

TEST(FileRemover, PatternSelectsNames) {
  TempHome home;
  // OLD.LOG shows that matching ignores case, and .hidden.log that a leading dot gives no
  // protection.
  for (const char* f : {"20240101.log", "OLD.LOG", "keep.txt", "noext", ".hidden.log"})
    WriteFile(home / f, "x");
  EXPECT_TRUE(RemoverAt(home / "keep.txt", 10 * 86400).Remove(home.path(), "*.log", 1));
  EXPECT_FALSE(Exists(home / "20240101.log"));
  EXPECT_FALSE(Exists(home / "OLD.LOG"));
  EXPECT_FALSE(Exists(home / ".hidden.log"));
  EXPECT_TRUE(Exists(home / "keep.txt"));
  EXPECT_TRUE(Exists(home / "noext"));
  // "*.*" means every file, with or without a dot.
  EXPECT_TRUE(RemoverAt(home / "keep.txt", 10 * 86400).Remove(home.path(), "*.*", 1));
  EXPECT_FALSE(Exists(home / "keep.txt"));
  EXPECT_FALSE(Exists(home / "noext"));
}

TEST(FileRemover, MissingFolderIsNotAFailure) {
  TempHome home;
  EXPECT_TRUE(vt4::config::CFileRemover().Remove(home / "none", "*.*", 0));
  WriteFile(home / "file", "x");
  // A path that names a file instead of a folder also counts as nothing to do, and the file is
  // left alone.
  EXPECT_TRUE(vt4::config::CFileRemover().Remove(home / "file", "*.*", 0));
  EXPECT_TRUE(Exists(home / "file"));
}

TEST(FileRemover, SymbolicLinksAreNotFollowed) {
  TempHome home, outside;
  std::filesystem::create_directory(home / "tree");
  WriteFile(outside / "precious", "x");
  // The target is about as old as the link, so following the link would delete "precious" too.
  std::filesystem::create_directory_symlink(outside.path(), home / "tree/link");
  EXPECT_TRUE(RemoverAt(home / "tree", 5 * 86400).Remove(home / "tree", "*.*", 0));
  EXPECT_FALSE(Exists(home / "tree/link"));  // the link itself is an old file
  EXPECT_TRUE(Exists(outside / "precious"));
}

TEST(FileRemover, FailedDeletionIsReportedAndTheRestGoesOn) {
  TempHome home;
  std::filesystem::create_directory(home / "locked");
  WriteFile(home / "locked/stays", "x");
  WriteFile(home / "goes", "x");
  int fd = open((home / "locked").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The immutable flag stops entries from being removed from the folder, even by root, but setting
  // it needs privilege and support from the file system.
  bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  // An ordinary user can instead drop write permission on the folder, which deleting a file in it
  // requires. Root ignores permission bits, so for root the test is skipped if the flag failed.
  if (!immutable && geteuid() != 0) {
    chmod((home / "locked").c_str(), 0555);
    immutable = true;
  }
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "cannot make a folder whose files cannot be deleted";
  }
  // The result is kept and checked only after both locks are undone, so the folder can be changed
  // again before `home` is destroyed.
  bool ok = RemoverAt(home / "goes", 5 * 86400).Remove(home.path(), "*.*", 0);
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  chmod((home / "locked").c_str(), 0755);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Exists(home / "locked/stays"));
  EXPECT_FALSE(Exists(home / "goes"));
}
