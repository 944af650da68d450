/*
 * Checks conversion between UTF-16 and UTF-8, numbered code pages and the ANSI page, which is a
 * changeable setting. Bad UTF-8 turns into replacement characters, whereas a code page conversion
 * reports failure through its result. Tests that change the ANSI page save the old value first and
 * restore it at the end.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace vt4::platform;

TEST(Text, Utf8RoundTripIncludingAstralAndHangul) {
  std::string s = "a\xED\x95\x9C\xF0\x9F\x98\x80z";  // a, U+D55C, U+1F600, z
  std::u16string w = FromUtf8(s);
  // Three characters take one unit each and U+1F600 takes a surrogate pair: 1 + 1 + 2 + 1 = 5.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[1], 0xD55C);
  EXPECT_EQ(ToUtf8(w), s);
}

TEST(Text, InvalidBytesBecomeReplacementNeverLost) {
  // Each bad byte becomes its own U+FFFD: ab followed by a cut-off two-byte sequence gives 2 + 2 =
  // 4 units. Overlong forms, encoded surrogates and values above U+10FFFF are treated the same
  // way.
  struct Case {
    std::string in;
    size_t units;
  } cases[] = {{"\xFF", 1},
               {"\xC0\x80", 2},
               {"\xED\xA0\x80", 3},
               {"ab\xE2\x82", 4},
               {"\xF4\x90\x80\x80", 4}};
  for (const auto& c : cases) {
    std::u16string w = FromUtf8(c.in);
    EXPECT_EQ(w.size(), c.units) << c.in;
    for (char16_t u : w) {
      EXPECT_TRUE(u == 0xFFFD || u < 0x80);
    }
  }
  // A surrogate without its partner is written as the UTF-8 form of U+FFFD.
  std::u16string lone = {0xD800, u'x'};
  EXPECT_EQ(ToUtf8(lone), "\xEF\xBF\xBDx");
}

TEST(Text, CodePagesThroughIconv) {
  std::string out;
  ASSERT_TRUE(ToCodePage(u"\uD55C", 949, &out));
  EXPECT_EQ(out, "\xC7\xD1");
  std::u16string back;
  ASSERT_TRUE(FromCodePage(out, 949, &back));
  EXPECT_EQ(back, u"\uD55C");
  ASSERT_TRUE(ToCodePage(u"\u00E9", 1252, &out));
  EXPECT_EQ(out, "\xE9");
  EXPECT_FALSE(ToCodePage(u"x", 12345, &out));
  EXPECT_FALSE(FromCodePage("x", 12345, &back));
  EXPECT_FALSE(ToCodePage(u"\uD55C", 20127, &out));  // not representable in ASCII
}

TEST(Text, AnsiFollowsSetting) {
  uint32_t saved = AnsiCodePage();
  SetAnsiCodePageForTesting(1252);
  EXPECT_EQ(ToAnsi(u"caf\u00E9"), "caf\xE9");
  EXPECT_EQ(FromAnsi("caf\xE9"), u"caf\u00E9");
  SetAnsiCodePageForTesting(saved);
}

// The locale's charset names the ANSI page; the C locale keeps UTF-8. A configured page
// replaces it, and code pages 0 and 3 in a request mean it.
TEST(Text, AnsiCodePageFromLocaleCharsetOrSetting) {
  // ANSI_X3.4-1968 is the name the C locale reports for ASCII. Unknown names fall back to UTF-8 as
  // well.
  const std::pair<const char*, uint32_t> charsets[] = {
      {"UTF-8", 65001}, {"ANSI_X3.4-1968", 65001}, {"EUC-KR", 949},     {"ISO-8859-15", 28605},
      {"CP1252", 1252}, {"KOI8-R", 20866},         {"BIG5-HKSCS", 950}, {"nonsense", 65001}};
  for (const auto& [charset, cp] : charsets) EXPECT_EQ(CodePageOfCharset(charset), cp) << charset;

  const uint32_t saved = AnsiCodePage();
  ASSERT_TRUE(SetAnsiCodePage(949));
  std::u16string text;
  ASSERT_TRUE(FromCodePage("\xB0\xA1", 0, &text));
  EXPECT_EQ(text, u"\uAC00");
  std::string bytes;
  ASSERT_TRUE(ToCodePage(u"\uAC00", 3, &bytes));
  EXPECT_EQ(bytes, "\xB0\xA1");
  EXPECT_FALSE(SetAnsiCodePage(12345));
  // A refused page leaves the current setting as it was.
  EXPECT_EQ(AnsiCodePage(), 949u);
  ASSERT_TRUE(SetAnsiCodePage(0));  // the locale's: this test runs under the C locale
  EXPECT_EQ(AnsiCodePage(), 65001u);
  SetAnsiCodePageForTesting(saved);
}

TEST(Text, LowerAsciiTouchesOnlyAtoZ) {
  // The bracket directly follows Z in ASCII and so checks the upper edge of the range.
  EXPECT_EQ(LowerAscii(u"AbZ\u00C9["), u"abz\u00C9[");
  EXPECT_TRUE(EqualsNoCaseAscii(u"GeT", u"get"));
  EXPECT_FALSE(EqualsNoCaseAscii(u"get", u"gets"));
}
