/*
 * Exercises small platform helpers: time conversion, path joining, error code mapping, a seekable
 * byte buffer, identifier text and a folder watcher. The watcher tests share one cycle: change a
 * file, wait until the descriptor is readable, then call Drain, which empties it and tells whether
 * a change mattered.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/byte_stream.h"
#include "platform/dir_watcher.h"
#include "platform/event.h"
#include "platform/file_time.h"
#include "platform/paths.h"
#include "platform/uuid_text.h"
#include "platform/win_error.h"
#include "tests/common/temp_folder.h"

using namespace vt4::platform;

TEST(FileTime, UnixEpochAndRoundTrip) {
  EXPECT_EQ(FileTimeFromTimespec(timespec{0, 0}), kUnixEpochAsFileTime);
  // The nanoseconds are a multiple of 100, the unit of a file time; a finer value would not
  // survive the round trip.
  timespec ts{1700000000, 123456700};
  timespec back = TimespecFromFileTime(FileTimeFromTimespec(ts));
  EXPECT_EQ(back.tv_sec, ts.tv_sec);
  EXPECT_EQ(back.tv_nsec, ts.tv_nsec);
  EXPECT_GT(FileTimeNow(), FileTimeFromTimespec(ts));
}

TEST(Paths, HomeOverridesProgramFolder) {
  // The trailing slash is there to show that it is removed from the result.
  setenv("VINTOR4_HOME", "/tmp/vt4home/", 1);
  EXPECT_EQ(ProgramFolder(), "/tmp/vt4home");
  unsetenv("VINTOR4_HOME");
  EXPECT_FALSE(ProgramFolder().empty());
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
}

TEST(WinError, Mappings) {
  EXPECT_EQ(WinErrorFromErrno(ENOENT), 2u);
  EXPECT_EQ(WinErrorFromErrno(EACCES), 5u);
  EXPECT_EQ(WinErrorFromErrno(ENOSPC), 112u);
  EXPECT_EQ(WsaErrorFromErrno(ECONNREFUSED), 10061u);
  EXPECT_EQ(WsaErrorFromErrno(ETIMEDOUT), 10060u);
  EXPECT_EQ(WsaErrorFromErrno(ENOTCONN), 10057u);
}

TEST(ByteStream, WriteSeekRead) {
  CByteStream s;
  ASSERT_TRUE(s.Write("hello", 5));
  ASSERT_TRUE(s.Seek(1));
  // Writing inside the buffer overwrites in place and does not insert, so the size stays 5.
  ASSERT_TRUE(s.Write("EL", 2));
  EXPECT_EQ(s.View(), "hELlo");
  char buf[8] = {};
  s.Seek(3);
  // Two bytes remain after position 3, so the read is short and returns what there was.
  EXPECT_EQ(s.Read(buf, 8), 2u);
  // Position 6 lies beyond the 5 bytes held.
  EXPECT_FALSE(s.Seek(6));
}

TEST(Uuid, TextForm) {
  std::u16string a = NewUuidText(), b = NewUuidText();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[8], u'-');
  for (char16_t c : a)
    EXPECT_TRUE(c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
}

// Named files: the others still wake the reader, but Drain says they do not matter.
TEST(DirWatcher, NamedFilesAloneMatter) {
  vt4::test::TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  CDirWatcher w(dir.c_str(), {"a.ini", "b.xml"});
  ASSERT_TRUE(w.Valid());
  struct Step {
    const char* write;
    const char* rename_to;  // moved in under this name, as editors save
    bool matters;
  } steps[] = {
      {"other.txt", nullptr, false}, {"a.ini", nullptr, true},   {"a.ini.new", "a.ini", true},
      {"b.xml", nullptr, true},      {"a.inix", nullptr, false}, {"tmp", "c.ini", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.write);
    { std::ofstream(dir + "/" + s.write) << "x"; }
    // The file was closed at the end of the block above, so its write is complete before the move.
    // The new name decides: a.ini.new becoming a.ini matters, tmp becoming c.ini does not.
    if (s.rename_to)
      ASSERT_EQ(rename((dir + "/" + s.write).c_str(), (dir + "/" + s.rename_to).c_str()), 0);
    // The wait must succeed for names that do not matter too, because filtering happens in Drain.
    ASSERT_EQ(WaitAnyReadable({w.fd()}, 2000), 0);
    // Let every event of the step arrive before draining.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Drain also clears the descriptor; otherwise leftovers would satisfy the wait of the next
    // step.
    EXPECT_EQ(w.Drain(), s.matters);
  }
}

TEST(DirWatcher, SeesFinishedWritesOnly) {
  vt4::test::TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  // Without a list of names, a change to a.ini is reported as mattering.
  CDirWatcher w(dir.c_str());
  ASSERT_TRUE(w.Valid());
  EXPECT_EQ(WaitAnyReadable({w.fd()}, 0), -1);
  { std::ofstream(dir + "/a.ini") << "x"; }
  EXPECT_EQ(WaitAnyReadable({w.fd()}, 2000), 0);
  EXPECT_TRUE(w.Drain());
  EXPECT_EQ(WaitAnyReadable({w.fd()}, 0), -1);
  FileInfo fi = StatFile(dir + "/a.ini");
  EXPECT_TRUE(fi.exists);
  EXPECT_EQ(fi.size, 1u);
}
