// Sources and pictures are opened without blocking and must be regular files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "imaging/image.h"
#include "platform/text.h"
#include "tests/common/test_home.h"

namespace {

TEST(OpenSourceFile, OnlyRegularFilesAndNothingBlocks) {
  vt4::test::TempHome home;
  vt4::test::WriteFile(home / "plain.jpg", "bytes");
  ASSERT_EQ(mkfifo((home / "pipe.jpg").c_str(), 0644), 0);  // no writer: open() would block
  ASSERT_EQ(symlink((home / "plain.jpg").c_str(), (home / "link.jpg").c_str()), 0);
  struct Case {
    std::string path;
    int result;  // 0: a descriptor
  } cases[] = {
      {home / "plain.jpg", 0},
      {home / "link.jpg", 0},  // a link to a file is that file
      {home / "pipe.jpg", -ENOENT},
      {"/dev/zero", -ENOENT},
      {home.path(), -ENOENT},
      {home / "missing.jpg", -ENOENT},
      {std::string("a\0b", 3), -ENOENT},
  };
  for (const Case& c : cases) {
    const int fd = vt4::imaging::OpenSourceFile(c.path);
    if (c.result == 0) {
      ASSERT_GE(fd, 0) << c.path;
      // Reads block again, as a decoder expects.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, c.result) << c.path;
    }
  }
  // Loading goes the same way: a FIFO is a missing file, at once.
  vt4::imaging::CBaseImage image;
  EXPECT_EQ(image.LoadFile(vt4::platform::U16(home / "pipe.jpg")),
            vt4::imaging::ImageStatus::FileNotFound);
}

}  // namespace
