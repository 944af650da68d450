/*
 * Loads INI text from memory and checks lookups against the rules of Windows private profiles:
 * names ignore case, the first of repeated keys wins and absent keys give the caller's default.
 * Number parsing, junk input and UTF-16 text are covered too.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

using namespace vt4::platform;

TEST(IniFile, PrivateProfileSemantics) {
  CIniFile ini;
  ini.LoadText(
      "\xEF\xBB\xBF; comment\r\n[Server]\r\n  Port = 1234 \r\nport=999\r\n"
      "Quoted=\"a b\"\r\nEmpty=\r\n[server]\r\nExtra=x\r\n[Other]\nPort=5\n");
  EXPECT_EQ(ini.GetInt(u"SERVER", u"PORT", 0), 1234);  // case-insensitive, first wins
  EXPECT_EQ(ini.GetString(u"server", u"quoted", u"", 100), u"a b");
  EXPECT_EQ(ini.GetString(u"server", u"extra", u"", 100), u"x");  // a repeated section joins
  EXPECT_EQ(ini.GetInt(u"Other", u"Port", 0), 5);
  EXPECT_EQ(ini.GetString(u"Server", u"Missing", u"def", 100), u"def");
  EXPECT_EQ(ini.GetString(u"Server", u"Empty", u"def", 100), u"");
  // A key with an empty value counts as present for GetString but gives the default for GetInt.
  EXPECT_EQ(ini.GetInt(u"Server", u"Empty", 7), 7);
  // The limit counts characters of the value after its quotes are removed.
  EXPECT_EQ(ini.GetString(u"Server", u"Quoted", u"", 1), u"a");
}

TEST(IniFile, IntegerReader) {
  struct Case {
    const char16_t* text;
    int32_t value;
  } cases[] = {{u"42", 42},
               {u"-1", -1},
               {u"  +7", 7},
               {u"12abc", 12},
               {u"abc", 0},
               {u"0x1F", 31},
               {u"0b101", 5},
               {u"4294967295", -1},
               {u"99999999999", static_cast<int32_t>(99999999999ull & 0xFFFFFFFF)}};
  for (const auto& c : cases) {
    // A start value no case expects, so text without digits is seen to store 0.
    int32_t v = 123;
    ParseProfileInt(c.text, &v);
    EXPECT_EQ(v, c.value);
  }
}

TEST(IniFile, BinaryGarbageAndMissingFile) {
  CIniFile ini;
  std::string junk;
  // 37 is odd, so i * 37 runs through all 256 byte values, zeros and line breaks included.
  for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>(i * 37));
  ini.LoadText(junk);
  EXPECT_EQ(ini.GetInt(u"Server", u"Port", 19985), 19985);
  EXPECT_FALSE(ini.Load("/nonexistent/vintor4.ini"));
  EXPECT_EQ(ini.GetString(u"a", u"b", u"d", 10), u"d");
}

TEST(IniFile, Utf16WithBom) {
  std::string bytes = "\xFF\xFE";
  for (char c : std::string("[S]\r\nk=v\r\n")) {
    // Low byte first, matching the FF FE mark.
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  CIniFile ini;
  ini.LoadText(bytes);
  EXPECT_EQ(ini.GetString(u"s", u"K", u"", 10), u"v");
}
