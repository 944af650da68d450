/*
 * Checks how a raw request target turns into a file below a document root, and how a path is
 * escaped for use in a URI. The first test builds a real folder tree with links leading inside and
 * outside, sets the root on it and maps a table of targets. The second needs no files and compares
 * escaped text alone.
 */
#include "tools/vt4http/doc_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(DocPath, TargetsMapBelowTheRootOrAreRefused) {
  vt4::test::TempFolder tmp;
  const std::string docs = tmp.path() + "/docs";
  fs::create_directories(docs + "/a b");
  std::ofstream(docs + "/a b/x.jpg") << "x";
  std::ofstream(tmp.path() + "/outside.jpg") << "o";
  fs::create_symlink(tmp.path() + "/outside.jpg", docs + "/out.jpg");
  fs::create_symlink(docs + "/a b/x.jpg", docs + "/in.jpg");
  // Relative links, inside and out: the kernel's lookup beneath the root takes the first ones.
  fs::create_symlink("a b/x.jpg", docs + "/rel_in.jpg");
  // Its target exists, so the 404 expected below comes from leaving the root and not from a
  // dangling link.
  fs::create_symlink("../outside.jpg", docs + "/rel_out.jpg");
  fs::create_symlink("a b", docs + "/dir");
  // A chain: this climbs to in.jpg, itself an absolute link, and still ends inside the root.
  fs::create_symlink("../in.jpg", docs + "/a b/up.jpg");
  vt4::tools::vt4http::CDocRoot root;
  ASSERT_TRUE(root.Set(docs + "/"));
  // The trailing slash is dropped, so joining a relative path adds exactly one.
  EXPECT_EQ(root.text, docs);
  // A malformed target gives 400; a well-formed one that reaches no file inside the root gives
  // 404. |relative| is the decoded path as asked for, not where a link leads: "//a%20b//x.jpg"
  // becomes "a b/x.jpg", while "/dir/x.jpg" keeps "dir".
  struct Case {
    const char* raw;
    int status;
    const char* relative;
  } cases[] = {
      {"/a%20b/x.jpg", 200, "a b/x.jpg"},
      {"//a%20b//x.jpg", 200, "a b/x.jpg"},
      {"/in.jpg", 200, "in.jpg"},
      {"/out.jpg", 404, nullptr},
      {"/rel_in.jpg", 200, "rel_in.jpg"},
      {"/dir/x.jpg", 200, "dir/x.jpg"},
      {"/a%20b/up.jpg", 200, "a b/up.jpg"},
      {"/rel_out.jpg", 404, nullptr},
      {"/dir", 404, nullptr},
      {"/a%20b", 404, nullptr},
      {"/missing.jpg", 404, nullptr},
      {"/../outside.jpg", 400, nullptr},
      {"/a%20b/%2E%2E/../outside.jpg", 400, nullptr},
      {"/.", 400, nullptr},
      {"/a%2fb", 400, nullptr},
      {"/x%00.jpg", 400, nullptr},
      {"/x%0a.jpg", 400, nullptr},
      {"/x%g1", 400, nullptr},
      {"/x%4", 400, nullptr},
      {"x.jpg", 400, nullptr},
      {"", 400, nullptr},
      {"/x\x7f", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    vt4::tools::vt4http::DocFile f = vt4::tools::vt4http::MapDocPath(root, c.raw);
    EXPECT_EQ(f.status, c.status);
    if (c.relative) {
      EXPECT_EQ(f.relative, c.relative);
      EXPECT_EQ(f.physical, docs + "/" + c.relative);
    }
  }
  EXPECT_FALSE(root.Set(docs + "/a b/x.jpg"));  // a file is no root
  EXPECT_FALSE(root.Set("relative"));
}

TEST(DocPath, EncodingKeepsOnlySafeCharacters) {
  // The percent sign is escaped as well; otherwise "e%f" would read as a broken escape when
  // decoded.
  EXPECT_EQ(vt4::tools::vt4http::EncodeUriPath("a b/c?d#e%f.jpg"), "a%20b/c%3Fd%23e%25f.jpg");
  EXPECT_EQ(vt4::tools::vt4http::EncodeUriPath("\xed\x95\x9c.jpg"), "%ED%95%9C.jpg");
}

}  // namespace
