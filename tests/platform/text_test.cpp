#include "platform/text.h"

#include <gtest/gtest.h>

using namespace vt4;

TEST(Text, Utf8RoundTripIncludingAstralAndHangul) {
  std::string s = "a\xED\x95\x9C\xF0\x9F\x98\x80z";  // a, U+D55C, U+1F600, z
  std::u16string w = FromUtf8(s);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[1], 0xD55C);
  EXPECT_EQ(ToUtf8(w), s);
}

TEST(Text, InvalidBytesBecomeReplacementNeverLost) {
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

TEST(Text, LowerAsciiTouchesOnlyAtoZ) {
  EXPECT_EQ(LowerAscii(u"AbZ\u00C9["), u"abz\u00C9[");
  EXPECT_TRUE(EqualsNoCaseAscii(u"GeT", u"get"));
  EXPECT_FALSE(EqualsNoCaseAscii(u"get", u"gets"));
}
