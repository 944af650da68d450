// Command text: tokenizer, parse grammar, typed getters, colours, percent decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "language/param_set.h"
#include "language/tokenizer.h"
#include "platform/text.h"
#include "tests/language/param_dump.h"

using namespace vt4::language;
using vt4::platform::U16;

namespace {

// Collects tokens until Next fails. Next returns false both at the end of the text and at a token
// too long for |capacity|, so what is left in |token| tells the two apart: a cut-off part is added
// with a leading "!". This relies on Next emptying |token| at an ordinary end.
std::vector<std::u16string> Split(std::u16string_view text, std::u16string_view delims,
                                  size_t capacity, bool quote, bool* last = nullptr) {
  CTokenizer t(text, delims);
  std::vector<std::u16string> out;
  std::u16string token;
  bool ok;
  while ((ok = t.Next(&token, capacity, quote))) out.push_back(token);
  if (last) *last = ok;
  if (!token.empty()) out.push_back(u"!" + token);  // the cut-off part of a too-long token
  return out;
}

}  // namespace

// Runs of delimiters make no tokens, so ";;;" gives none, yet a quoted empty string with quoting
// on gives one empty token. A quote counts only at the start of a token; inside a"b it is an
// ordinary character. An unclosed quote takes the rest of the text, delimiters included.
TEST(Tokenizer, SplitsSkippingDelimitersAndQuotes) {
  struct Case {
    const char* text;
    const char* delims;
    bool quote;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {"a;b;;c", ";", false, {u"a", u"b", u"c"}},
      {";;;", ";", false, {}},
      {"", ";", false, {}},
      {"\"x;y\";z", ";", true, {u"x;y", u"z"}},
      {"\"x;y\";z", ";", false, {u"\"x", u"y\"", u"z"}},
      {"\"\";b", ";", true, {u"", u"b"}},
      {"\"open;ended", ";", true, {u"open;ended"}},
      {"a\"b;c", ";", true, {u"a\"b", u"c"}},
      {" a, b ", ", ", false, {u"a", u"b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(U16(c.text), U16(c.delims), 64, c.quote), c.tokens) << c.text;
  }
}

TEST(Tokenizer, NullTextAndLongTokenEndTheSplit) {
  CTokenizer none(nullptr, 0, u";");
  // Filled beforehand to show that a failing Next clears what the caller's string held.
  std::u16string token = u"junk";
  EXPECT_FALSE(none.Next(&token, 16));
  EXPECT_TRUE(token.empty());

  // Capacity 4 holds 3 characters: "abcdef" is cut after "abc" and the split stops there.
  CTokenizer t(u"ab;abcdef;x", u";");
  ASSERT_TRUE(t.Next(&token, 4));
  EXPECT_EQ(token, u"ab");
  EXPECT_FALSE(t.Next(&token, 4));
  EXPECT_EQ(token, u"abc");
  // Exactly capacity - 1 characters still fit.
  CTokenizer exact(u"abc", u";");
  EXPECT_TRUE(exact.Next(&token, 4));
  EXPECT_EQ(token, u"abc");
}

// Dump lists pairs by name, hence q before text in one case. A name without a value is dropped, so
// w&h=5 leaves h=5, and a second = ends the value, so text=a=b keeps only a. Of names equal after
// lowering the first wins: W=100 beats w=200. Quotes, percent codes and plus signs are stored as
// written; GetText does the decoding.
TEST(ParseCommandText, Grammar) {
  struct Case {
    const char* text;
    const char* parsed;
  } cases[] = {
      {"cmd=THUMB&W=100&w=200", "cmd=THUMB|w=100"},
      {"&&cmd=crop&&", "cmd=crop"},
      {"cmd", ""},
      {"", ""},
      {"w=", ""},
      {"w&h=5", "h=5"},
      {"text=a=b", "text=a"},
      {"==w=5", "w=5"},
      {"=&=&&=", ""},
      {"text=\"a b\"&q=%41+x", "q=%41+x|text=\"a b\""},
      {"NaMe=VaLuE", "name=VaLuE"},
      {"\xC3\x84=1", "\xC3\x84=1"},  // only A-Z are lowered
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(ParseCommandText(U16(c.text))), c.parsed) << c.text;

  const CParamSet set = ParseCommandText(u"cmd=THUMB&W=100&w=200");
  EXPECT_EQ(set.GetLowerString(u"cmd"), u"thumb");
  EXPECT_EQ(set.GetString(u"cmd"), u"THUMB");
}

TEST(ParseCommandText, LongPairEndsTheParse) {
  // The name and = take 2 characters, so 2 + 2045 = 2047 and 2 + 2046 = 2048 lie on either side of
  // the limit.
  const std::u16string pair2047 = u"x=" + std::u16string(2045, u'a');
  const std::u16string pair2048 = u"y=" + std::u16string(2046, u'b');
  // 2047 characters still make a pair.
  EXPECT_EQ(ParseCommandText(u"a=1&" + pair2047 + u"&z=2").Count(), 3u);
  // 2048 characters drop that pair and everything after it.
  const CParamSet set = ParseCommandText(u"a=1&" + pair2048 + u"&z=2");
  EXPECT_EQ(Dump(set), "a=1");
}

TEST(ParamSet, Getters) {
  const CParamSet p = ParseCommandText(
      u"i1= -42abc&i2=99999999999&i3=-99999999999&i4=12px&i5=abc&i6=0x10&i7=+7&i8=-2147483648"
      u"&c1=#ff0000&c2=80FF0000&c3=red&c4=#fff&c5=#zz00gg&"
      u"f1=2.5&f2= -1.5e2x&f3=.5&f4=abc&f5=1e&f6=1e999&f7=-3.&"
      u"b1=TRUE&b2=tiled&b3=T&b4=1&b5=yes&b6=false&b7=on&s=MiXed");
  // The default 17 is for absent names only: i5=abc is present and reads as 0. Reading stops at
  // the first character that is not a digit, so 0x10 gives 0, and values out of range clamp to the
  // nearest 32-bit limit. The minimum is spelled -2147483647 - 1 because 2147483648 does not fit
  // an int before the minus applies.
  struct IntCase {
    const char16_t* name;
    int32_t want;
  } ints[] = {{u"i1", -42}, {u"i2", 2147483647}, {u"i3", -2147483647 - 1}, {u"i4", 12},  {u"i5", 0},
              {u"i6", 0},   {u"i7", 7},          {u"i8", -2147483647 - 1}, {u"none", 17}};
  for (const IntCase& c : ints)
    EXPECT_EQ(p.GetInt(c.name, 17), c.want) << vt4::platform::ToUtf8(c.name);

  // Six digits get alpha FF, while eight digits carry their own alpha first, with or without the
  // #. Other forms, such as red or #fff, give opaque white instead of the default. In #zz00gg the
  // length is right, and the characters that are not hex count as zero.
  struct ColorCase {
    const char16_t* name;
    uint32_t want;
  } colors[] = {{u"c1", 0xFFFF0000u}, {u"c2", 0x80FF0000u}, {u"c3", 0xFFFFFFFFu},
                {u"c4", 0xFFFFFFFFu}, {u"c5", 0xFF000000u}, {u"none", 0x12345678u}};
  for (const ColorCase& c : colors)
    EXPECT_EQ(p.GetColor(c.name, 0x12345678u), c.want) << vt4::platform::ToUtf8(c.name);

  // An exponent without digits is ignored, so 1e reads as 1, and an overflowing value becomes
  // infinity. Exact comparison works because these values have exact float forms.
  struct FloatCase {
    const char16_t* name;
    float want;
  } floats[] = {{u"f1", 2.5f}, {u"f2", -150.0f},   {u"f3", 0.5f},  {u"f4", 0.0f},
                {u"f5", 1.0f}, {u"f6", HUGE_VALF}, {u"f7", -3.0f}, {u"none", 9.0f}};
  for (const FloatCase& c : floats)
    EXPECT_EQ(p.GetFloat(c.name, 9.0f), c.want) << vt4::platform::ToUtf8(c.name);

  // A leading t in either case is what the true values share; 1, yes and on are false.
  for (const char16_t* t : {u"b1", u"b2", u"b3"})
    EXPECT_TRUE(p.GetBool(t)) << vt4::platform::ToUtf8(t);
  for (const char16_t* f : {u"b4", u"b5", u"b6", u"b7", u"none"})
    EXPECT_FALSE(p.GetBool(f)) << vt4::platform::ToUtf8(f);

  EXPECT_TRUE(p.Has(u"s"));
  // The parser lowers names but lookups do not, so callers must ask with lower-case names.
  EXPECT_FALSE(p.Has(u"S"));
  EXPECT_EQ(p.GetLowerString(u"s"), u"mixed");
  EXPECT_EQ(p.GetString(u"none"), u"");
  EXPECT_EQ(p.GetLowerString(u"none"), u"");
}

TEST(ParamSet, IntAliasAndSetInt) {
  CParamSet p = ParseCommandText(u"width=300&w=100&h=50");
  // The first name wins when present, wherever it stands in the text; the second is tried next,
  // then the default.
  EXPECT_EQ(p.GetIntAlias(u"width", u"w", 1), 300);
  EXPECT_EQ(p.GetIntAlias(u"height", u"h", 1), 50);
  EXPECT_EQ(p.GetIntAlias(u"depth", u"d", 1), 1);

  p.SetInt(u"w", -2147483647 - 1);
  EXPECT_EQ(p.GetString(u"w"), u"-2147483648");
  // SetInt changes an existing value only and never adds a name.
  p.SetInt(u"absent", 5);
  EXPECT_FALSE(p.Has(u"absent"));
}

TEST(PercentDecode, Rules) {
  // With fewer than two characters after a %, the rest is copied untouched, which is why the plus
  // in 100%+ stays. Otherwise a following character that is not a letter or digit makes only the %
  // vanish, so %%41 becomes %41 and not A. Letters beyond f count as zero digits: %g1 is the byte
  // 1.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62c", "Abc"}, {"a+b", "a b"},  {"%2-", "2-"},      {"%-2x", "-2x"},
      {"%4", "%4"},       {"%", "%"},      {"ab%", "ab%"},     {"%zz", "\0"},
      {"%g1", "\x01"},    {"%%41", "%41"}, {"100%+", "100%+"}, {"%ED%95%9C", "\xED\x95\x9C"},
  };
  for (const Case& c : cases) {
    // The result for %zz is a single zero byte, which strlen would measure as empty.
    const std::string want(c.out, std::string_view(c.in) == "%zz" ? 1 : std::strlen(c.out));
    EXPECT_EQ(PercentDecode(c.in), want) << c.in;
  }
}

TEST(ParamSet, GetTextDecodesThroughTheCodePages) {
  // The page is shared with other tests, so it is put back at the end; EXPECT failures do not
  // leave the function before that.
  const uint32_t saved = vt4::platform::AnsiCodePage();
  vt4::platform::SetAnsiCodePageForTesting(1252);
  const CParamSet p = ParseCommandText(u"t=%ED%95%9C+x&a=caf%E9&raw=%C3%A9");
  EXPECT_EQ(p.GetText(u"t", true), u"\uD55C x");
  EXPECT_EQ(p.GetText(u"a", false), u"caf\u00E9");
  // The same two bytes C3 A9 are one character read as UTF-8 (true) and two read through page 1252
  // (false).
  EXPECT_EQ(p.GetText(u"raw", true), u"\u00E9");
  EXPECT_EQ(p.GetText(u"raw", false), u"\u00C3\u00A9");
  EXPECT_EQ(p.GetText(u"none", true), u"");
  // A character the code page lacks becomes its default character before decoding.
  const CParamSet wide = ParseCommandText(u"t=\uD55C%41");
  EXPECT_EQ(wide.GetText(u"t", false), u"?A");
  vt4::platform::SetAnsiCodePageForTesting(saved);
}
