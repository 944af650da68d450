/*
 * Checks the answer computed for a file request from its stat data, the request's conditions and a
 * caching value. No file is opened: the stat structures are made up, so sizes and times are exact.
 * The table test covers conditions and ranges together, and the last test covers the helpers for
 * types, dates and tags.
 */
#include "tools/vt4http/file_answer.h"

#include <gtest/gtest.h>

namespace {

// Fields not set here stay zero, so two results differ only in what the caller passes.
struct stat FileOf(off_t size, time_t mtime) {
  struct stat st {};
  st.st_size = size;
  st.st_ino = 42;
  st.st_mtim.tv_sec = mtime;
  return st;
}

// Returns an empty string for an absent header; names must match in case.
std::string HeaderOf(const vt4::tools::vt4http::FileAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return std::string();
}

TEST(FileAnswer, ConditionsAndRanges) {
  const struct stat st = FileOf(1000, 1700000000);
  const std::string tag = vt4::tools::vt4http::EntityTag(st);
  const std::string date = vt4::tools::vt4http::HttpDate(st.st_mtim.tv_sec);
  // For 1000 bytes the last offset is 999: "990-5000" is cut to 10 bytes from 990, and "-1" means
  // one byte from 999. A start at 1000 or an empty suffix gives 416, while a reversed, multiple or
  // overflowing range is ignored and gives the whole file. In the last two rows the range counts
  // only if the fourth value equals the current tag.
  struct Case {
    vt4::tools::vt4http::RequestConditions c;
    unsigned status;
    uint64_t offset, length;
  } cases[] = {
      {{}, 200, 0, 1000},
      {{tag, "", "", ""}, 304, 0, 0},
      {{"*", "", "", ""}, 304, 0, 0},
      {{"\"x\"", date, "", ""}, 200, 0, 1000},  // a tag that differs wins over the date
      {{"", date, "", ""}, 304, 0, 0},
      {{"", vt4::tools::vt4http::HttpDate(1600000000), "", ""}, 200, 0, 1000},
      {{"", "not a date", "", ""}, 200, 0, 1000},
      {{"", "", "bytes=10-19", ""}, 206, 10, 10},
      {{"", "", "bytes=990-5000", ""}, 206, 990, 10},
      {{"", "", "bytes=-1", ""}, 206, 999, 1},
      {{"", "", "bytes=-5000", ""}, 206, 0, 1000},
      {{"", "", "bytes=1000-", ""}, 416, 0, 0},
      {{"", "", "bytes=-0", ""}, 416, 0, 0},
      {{"", "", "bytes=20-10", ""}, 200, 0, 1000},
      {{"", "", "bytes=1-2,4-5", ""}, 200, 0, 1000},
      {{"", "", "bytes=99999999999999999999-", ""}, 200, 0, 1000},
      {{"", "", "bytes=10-19", tag}, 206, 10, 10},
      {{"", "", "bytes=10-19", "\"old\""}, 200, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.if_none_match + "|" + c.c.if_modified_since + "|" + c.c.range);
    vt4::tools::vt4http::FileAnswer a =
        vt4::tools::vt4http::AnswerFile(st, "/x/y.JPG", c.c, "max-age=5");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.offset, c.offset);
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(HeaderOf(a, "Content-Type"), "image/jpeg");
    }
    // Checked for every row, so 304 and 416 answers must carry both headers too.
    EXPECT_EQ(HeaderOf(a, "ETag"), tag);
    EXPECT_EQ(HeaderOf(a, "Cache-Control"), "max-age=5");
  }
}

TEST(FileAnswer, TypesDatesAndTags) {
  EXPECT_STREQ(vt4::tools::vt4http::ContentTypeFor("a.png"), "image/png");
  EXPECT_STREQ(vt4::tools::vt4http::ContentTypeFor("a.jpeg"), "image/jpeg");
  // The dot belongs to a folder name, so it starts no extension.
  EXPECT_STREQ(vt4::tools::vt4http::ContentTypeFor("a.b/c"), "application/octet-stream");
  EXPECT_STREQ(vt4::tools::vt4http::ContentTypeFor("noext"), "application/octet-stream");
  EXPECT_EQ(vt4::tools::vt4http::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(vt4::tools::vt4http::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(vt4::tools::vt4http::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT junk"), -1);
  // Same inode and time; the size alone must change the tag.
  struct stat a = FileOf(10, 5), b = FileOf(11, 5);
  EXPECT_NE(vt4::tools::vt4http::EntityTag(a), vt4::tools::vt4http::EntityTag(b));
}

}  // namespace
