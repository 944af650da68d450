// The service side of page capture without a browser: the exchange's texts and names, the
// capture options, and what CapturePage says when it cannot even start (the real pagesnap and
// Chromium are driven by the end-to-end tests).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/capture_page.h"
#include "capture/page_snap_sync.h"
#include "capture/snap_exchange.h"
#include "config/config.h"
#include "imaging/image.h"
#include "tests/common/temp_folder.h"

using vt4::config::CServiceConfig;

namespace {

using namespace vt4::capture;

// Each row is checked in both directions. The row that already looks escaped shows that unescaping
// has to be a single pass: "&amp;dq;" must come back as "&dq;" and not go on to a backslash.
TEST(SnapExchange, UrlEscapingGoesBothWays) {
  struct Case {
    const char *url, *escaped;
  };
  for (Case c : {Case{"http://a/b", "http://a/b"},
                 {"http://a/?x=1&y=<2>", "http://a/?x=1&amp;y=&lt;2&gt;"},
                 {"http://a/\\b", "http://a/&dq;b"},
                 {"http://a/\"q\"", "http://a/&quot;q&quot;"},
                 // Text that looks escaped already is escaped once more, and comes back whole.
                 {"http://a/&amp;&dq;", "http://a/&amp;amp;&amp;dq;"},
                 {"&&<<\\\\", "&amp;&amp;&lt;&lt;&dq;&dq;"},
                 {"", ""}}) {
    EXPECT_EQ(EscapeUrl(c.url), c.escaped) << c.url;
    EXPECT_EQ(UnescapeUrl(c.escaped), c.url) << c.escaped;
  }
  // Unknown or cut entities stay as they are.
  EXPECT_EQ(UnescapeUrl("a&nbsp;b&amp"), "a&nbsp;b&amp");
}

TEST(SnapExchange, RequestFileHasTheExactLayout) {
  CaptureRequest r{"0b2c", "http://h/?a=1&b=<c>\\", "/srv/v/TempFiles", 500, 800, 1024};
  const std::string bytes = BuildRequestFile(r);
  // The whole text is compared as bytes, so the BOM, the CRLF after the declaration, the attribute
  // order and the missing line end after "/>" are all part of the layout.
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<request uid=\"0b2c\" url=\"http://h/?a=1&amp;b=&lt;c&gt;&dq;\" "
            "path=\"/srv/v/TempFiles\" rwait=\"500\" minw=\"800\" minh=\"1024\" />");
  // Reading the same bytes back shows that the parser accepts the BOM and undoes the escaping of
  // the url, including the backslash sent as "&dq;".
  std::optional<CaptureRequest> back = ParseRequestFile(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uid, r.uid);
  EXPECT_EQ(back->url, r.url);
  EXPECT_EQ(back->path, r.path);
  EXPECT_EQ(back->rwait, 500);
  EXPECT_EQ(back->minw, 800);
  EXPECT_EQ(back->minh, 1024);
}

TEST(SnapExchange, RequestFilesThatDoNotReadAreRefused) {
  // A complete request needs uid, url and path. The number rows show that a malformed value, such
  // as "5x" or one too large for 32 bits, refuses the whole request instead of falling back to the
  // default.
  const std::string head = "<?xml version=\"1.0\"?>\r\n<request ";
  for (const std::string& text : {
           std::string(""), std::string("garbage"),
           head + "uid=\"u\" url=\"http://a\" />",                 // no path
           head + "uid=\"u\" path=\"/t\" />",                      // no url
           head + "url=\"http://a\" path=\"/t\" />",               // no uid
           head + "uid=\"\" url=\"http://a\" path=\"/t\" />",      // empty uid
           head + "uid=\"../x\" url=\"http://a\" path=\"/t\" />",  // uid leaving the folder
           head + "uid=\"a/b\" url=\"http://a\" path=\"/t\" />",
           head + "uid=\"u\" url=\"http://a\" path=\"/t\" rwait=\"5x\" />",
           head + "uid=\"u\" url=\"http://a\" path=\"/t\" minw=\"99999999999\" />",
           head + "uid=\"u\" url=\"http://a",  // cut short
       })
    EXPECT_FALSE(ParseRequestFile(text)) << text;
  // Attributes in another order, defaults for the numbers, no BOM.
  auto r = ParseRequestFile(head + "path=\"/t\" url=\"http://a/&amp;\" uid=\"u\" />");
  ASSERT_TRUE(r);
  // These numbers match what ReadCaptureOptions gives for an empty text, so a request without them
  // behaves like a capture without options.
  EXPECT_EQ(r->url, "http://a/&");
  EXPECT_EQ(r->rwait, 100);
  EXPECT_EQ(r->minw, 1280);
  EXPECT_EQ(r->minh, 1024);
}

TEST(SnapExchange, OnlyHttpAndHttpsAreCapturable) {
  for (const char* url : {"http://a", "https://a/b?c", "HTTP://A", "HtTpS://x"})
    EXPECT_TRUE(IsCapturableUrl(url)) << url;
  for (const char* url : {"", "http://", "http:", "https:/x", "file:///etc/passwd", "data:,x",
                          "javascript:alert(1)", "chrome://version", "about:blank", "ftp://a",
                          " http://a", "view-source:http://a", "blob:http://a/x", "ws://a"})
    EXPECT_FALSE(IsCapturableUrl(url)) << url;
}

TEST(SnapExchange, FileNames) {
  // The request file is named by a number, while the bitmap and the log are named by the uid. That
  // is why ParseRequestFile refuses a uid with path parts in it.
  EXPECT_EQ(RequestFilePath("/t", 4711), "/t/4711.xml");
  EXPECT_EQ(BitmapPath("/t", "u-1"), "/t/u-1.bmp");
  EXPECT_EQ(LogPath("/t", "u-1"), "/t/u-1.log");
  // A trailing slash must not be doubled in the result, and a relative TMPDIR is ignored in favour
  // of /tmp, just like an unset one.
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(ProfileFolder(42), "/var/tmp/vintor4-pagesnap-42");
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(ProfileFolder(42), "/tmp/vintor4-pagesnap-42");
  unsetenv("TMPDIR");
  EXPECT_EQ(ProfileFolder(7), "/tmp/vintor4-pagesnap-7");
}

TEST(SnapExchange, RemoveTreeTakesEverythingButFollowsNoLink) {
  vt4::test::TempFolder tmp;
  namespace fs = std::filesystem;
  // The folder to keep lies outside the tree and is reached only through a link inside it, so
  // losing its file would mean that the removal followed the link.
  const fs::path keep = fs::path(tmp.path()) / "keep";
  const fs::path tree = fs::path(tmp.path()) / "tree";
  fs::create_directories(keep);
  std::ofstream(keep / "precious") << "x";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f") << "x";
  fs::create_directory_symlink(keep, tree / "link");
  EXPECT_TRUE(RemoveTree(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  EXPECT_TRUE(RemoveTree(tree.string()));  // nothing there: done already
  // A profile path that is itself a link: the link goes, not what it names.
  fs::create_directory_symlink(keep, tree);
  EXPECT_TRUE(RemoveTree(tree.string()));
  // exists() follows links and would also be false for a dangling one, so the link itself is
  // tested here.
  EXPECT_FALSE(fs::is_symlink(tree));
  EXPECT_TRUE(fs::exists(keep / "precious"));
}

TEST(CaptureOptions, ReadFromTheParameterText) {
  struct Case {
    const char16_t* text;
    int rwait, minw, minh;
  };
  // Names match in any letter case, and a missing name keeps its default of 100, 1280 or 1024. A
  // value that is no number reads as 0, not as the default.
  for (Case c : {Case{u"", 100, 1280, 1024},
                 {u"rwait=500&minw=800", 500, 800, 1024},
                 {u"MINH=600&RWait=0", 0, 1280, 600},
                 {u"rwait=5&rwait=9", 5, 1280, 1024},  // the first value wins
                 {u"minw=-3&minh=x", 100, -3, 0}}) {   // passed through as read
    CCaptureOptions o = ReadCaptureOptions(c.text);
    EXPECT_EQ(o.rwait, c.rwait);
    EXPECT_EQ(o.minw, c.minw);
    EXPECT_EQ(o.minh, c.minh);
  }
}

// The members are built in the order they are declared, so sync_ gets config_ before SetUp has
// loaded it. Keep config_ above sync_, because the constructor of sync_ takes it.
class CapturePageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config_.Load(home_.path())); }
  bool Capture(const std::u16string& url, std::u16string* message) {
    return CapturePage(sync_, image_.Id(), url, u"", image_, message);
  }
  // The directory order is unspecified, so the result is only good for comparing with "", which
  // means that the folder is empty.
  std::string TempFiles() const {
    std::string names;
    for (auto& e : std::filesystem::directory_iterator(config_.TempFolder()))
      names += e.path().filename().string() + " ";
    return names;
  }
  vt4::test::TempFolder home_;
  CServiceConfig config_;
  CPageSnapSync sync_{uint32_t(gettid()), config_};
  vt4::imaging::CBaseImage image_;
};

TEST_F(CapturePageTest, RefusedSchemesStartNothing) {
  std::u16string message;
  EXPECT_FALSE(Capture(u"file:///etc/passwd", &message));
  EXPECT_EQ(message, u"only http and https pages are captured");
  // No process and no file may exist after a refusal.
  EXPECT_EQ(sync_.Process(), 0);
  EXPECT_EQ(TempFiles(), "");
}

TEST_F(CapturePageTest, MissingProgramIsACreateProcessFailure) {
  // No pagesnap in the program folder nor beside this test program.
  std::u16string message;
  EXPECT_FALSE(Capture(u"http://127.0.0.1/", &message));
  EXPECT_EQ(message, u"CreateProcess failed(2)");
  EXPECT_EQ(sync_.Process(), 0);
  EXPECT_EQ(sync_.CaptureCount(), 0u);
  // A failed start must leave no request file behind, and the image stays without a bitmap.
  EXPECT_EQ(TempFiles(), "");
  EXPECT_FALSE(image_.Bitmap());
}

}  // namespace
