/*
 * Checks how CCmdParameters turns a command line into an ordered list of options with optional
 * values. The line comes in as one UTF-16 text or as an argument vector; text cases are compared
 * position by position through ExpectOptions, vector cases by name. With either input a bare word
 * or a repeated option makes Parse return false, and the options are then gone.
 */
#include "config/cmd_parameters.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/text.h"

using vt4::config::CCmdParameters;

namespace {

struct Option {
  std::u16string name;
  // Null means the option has no value, which differs from u"", the value given by a pair of empty
  // quotes.
  const char16_t* value;
};

void ExpectOptions(const CCmdParameters& p, const std::vector<Option>& want,
                   const std::string& what) {
  // Stops the helper before p.Name(i) could index past a shorter list.
  ASSERT_EQ(p.Count(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p.Name(i), want[i].name) << what;
    if (want[i].value) {
      ASSERT_NE(p.ValueAt(i), nullptr) << what;
      EXPECT_EQ(*p.ValueAt(i), want[i].value) << what;
    } else {
      EXPECT_EQ(p.ValueAt(i), nullptr) << what;
    }
  }
}

}  // namespace

TEST(CmdParameters, CommandLineText) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<Option> options;
  } cases[] = {
      {"", true, {}},
      {"   \t ", true, {}},
      {"-install", true, {{u"-install", nullptr}}},
      {"-install -remove", true, {{u"-install", nullptr}, {u"-remove", nullptr}}},
      {"-debug\t-silent", true, {{u"-debug", nullptr}, {u"-silent", nullptr}}},
      {"-file c:\\a.txt -account IUSR_X",
       true,
       {{u"-file", u"c:\\a.txt"}, {u"-account", u"IUSR_X"}}},
      {"-file \"C:\\Program Files\\site\" -silent",
       true,
       {{u"-file", u"C:\\Program Files\\site"}, {u"-silent", nullptr}}},
      {"-file \"\"", true, {{u"-file", u""}}},
      {"-file \"unterminated value", true, {{u"-file", u"unterminated value"}}},
      {"-Install -install",
       true,
       {{u"-Install", nullptr}, {u"-install", nullptr}}},  // case matters
      {"-install -install", false, {}},
      {"install", false, {}},
      {"-file a b", false, {}},
      {"a -install", false, {}},
  };
  for (const auto& k : cases) {
    CCmdParameters p;
    EXPECT_EQ(p.Parse(vt4::platform::U16(k.text)), k.ok) << k.text;
    // In "-install -install" the first option is valid by itself, so a count of 0 shows that a
    // failure drops it too.
    if (k.ok)
      ExpectOptions(p, k.options, k.text);
    else
      EXPECT_EQ(p.Count(), 0u) << k.text;
  }
}

TEST(CmdParameters, ArgumentVector) {
  const char* argv[] = {"vintor4", "-file",    "/srv/my site/a b.jpg",
                        "-silent", "-account", "사용자"};
  CCmdParameters p;
  // The 6 includes the program name, which is skipped: as a bare word it would fail the parse.
  ASSERT_TRUE(p.Parse(6, argv));
  EXPECT_TRUE(p.Has(u"-silent"));
  EXPECT_FALSE(p.Has(u"-SILENT"));
  EXPECT_FALSE(p.Has(u"silent"));
  ASSERT_NE(p.Value(u"-file"), nullptr);
  EXPECT_EQ(*p.Value(u"-file"), u"/srv/my site/a b.jpg");
  EXPECT_EQ(*p.Value(u"-account"), u"사용자");
  EXPECT_EQ(p.Value(u"-silent"), nullptr);
  EXPECT_EQ(p.Value(u"-missing"), nullptr);

  const char* twice[] = {"vintor4", "-install", "-install"};
  EXPECT_FALSE(p.Parse(3, twice));
  EXPECT_FALSE(p.Has(u"-install"));
  const char* bare[] = {"vintor4", "install"};
  EXPECT_FALSE(p.Parse(2, bare));
  const char* none[] = {"vintor4"};
  EXPECT_TRUE(p.Parse(1, none));
  EXPECT_EQ(p.Count(), 0u);
}

TEST(CmdParameters, AtMost64Options) {
  std::string text;
  // Each pass adds a name and a value, so 128 words make 64 options: the limit counts options, not
  // words.
  for (int i = 0; i < 64; ++i) text += "-o" + std::to_string(i) + " v ";
  CCmdParameters p;
  ASSERT_TRUE(p.Parse(vt4::platform::U16(text)));
  EXPECT_EQ(p.Count(), 64u);
  EXPECT_EQ(*p.Value(u"-o63"), u"v");
  // A 65th option is a parse failure, not a silently dropped option.
  EXPECT_FALSE(p.Parse(vt4::platform::U16(text + "-install")));
  EXPECT_FALSE(p.Has(u"-install"));
}
