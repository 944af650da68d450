// Named command files and their store, the command checks, and placeholder expansion.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "language/command_check.h"
#include "language/expand.h"
#include "language/named_command.h"
#include "platform/file_time.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"
#include "tests/language/param_dump.h"

using namespace vt4::language;
using vt4::platform::U16;

namespace {

// The built-in list as the service has always had it; the imaging tests check that the
// registry still derives exactly this text.
const std::u16string kBuiltIns =
    u"thumb,thumbnail,resize,frame,merge,crop,autocrop,rotate,flip,adjust,adjustrgb,autolevel,"
    u"negative,sepia,blur,smooth,sharpen,gray,jitter,noise,oilpaint,text,encode";

class NamedCommandTest : public ::testing::Test {
 protected:
  // With an empty folder name, the paths made by Write would start at the root directory, so the
  // test stops here instead.
  void SetUp() override { ASSERT_FALSE(folder_.empty()); }

  // Writes <name>.vtcmd with |bytes| and the given modification time (seconds since 1970).
  std::string Write(const std::string& name, const std::string& bytes, time_t mtime = 1700000000) {
    const std::string path = folder_ + "/" + name + ".vtcmd";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Set after the stream has closed, since writing would move the modification time again. A
    // fixed time with zero nanoseconds lets TagFor work out the expected tag.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  // The tag is "&" followed by the file time in decimal. ResolveCommand appends the same text to
  // the caller's tag.
  static std::u16string TagFor(time_t mtime) {
    return u"&" + U16(std::to_string(vt4::platform::FileTimeFromTimespec(timespec{mtime, 0})));
  }

  vt4::test::TempFolder temp_;
  std::string folder_ = temp_.path();
};

}  // namespace

TEST_F(NamedCommandTest, LoadsMarkedFileWithCommentsAndAtMostSixteenLines) {
  // The first three bytes are the UTF-8 byte order mark, which makes the loader read the file as
  // UTF-8. The comment and the blank line do not count towards the sixteen.
  std::string bytes = "\xEF\xBB\xBF; a comment line\r\n\r\n";
  // Eighteen commands are written, so those with w=16 and w=17 must be dropped. The name is
  // written "Text" and read back as "text", which shows that case does not matter.
  for (int i = 0; i < 18; ++i)
    bytes += "cmd=resize&w=" + std::to_string(i) + "&Text=\xED\x95\x9C\r\n";
  Write("many", bytes);
  CNamedCommandStore store(folder_, kBuiltIns);
  const CNamedCommand* c = store.LoadNamedCommand(u"many");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->count, 16);
  EXPECT_EQ(c->tag, TagFor(1700000000));
  for (int i = 0; i < c->count; ++i) {
    EXPECT_EQ(c->lines[i].GetInt(u"w", -1), i);
    EXPECT_EQ(c->lines[i].GetString(u"text"), u"\uD55C");  // no CR left, UTF-8 read
  }
  // Compares pointers, not contents: a second load with an unchanged file time must return the
  // stored entry.
  EXPECT_EQ(store.LoadNamedCommand(u"many"), c);  // same file time: same entry
}

TEST_F(NamedCommandTest, UnmarkedFileIsAnsiAndLongLinesSplit) {
  const uint32_t saved = vt4::platform::AnsiCodePage();
  // The code page is shared by the whole process. In 1252 the byte E9 is é, which the first line
  // checks.
  vt4::platform::SetAnsiCodePageForTesting(1252);
  // 3000 bytes on one physical line are read as a 2047-byte line and the rest.
  const std::string longline =
      "cmd=text&t=" + std::string(2036, 'a') + "&z=" + std::string(950, 'b');
  Write("ansi", "cmd=text&t=caf\xE9\n" + longline + "\n");
  CNamedCommandStore store(folder_, kBuiltIns);
  const CNamedCommand* c = store.LoadNamedCommand(u"ansi");
  // Put back before the first ASSERT, because a failing ASSERT leaves the function and later tests
  // would run with 1252.
  vt4::platform::SetAnsiCodePageForTesting(saved);
  ASSERT_NE(c, nullptr);
  // One short line and two pieces of the long one. "cmd=text&t=" is 11 bytes and 2036 letters fill
  // it to 2047, so the cut falls just before "&z=" and the other 953 bytes become the third line.
  ASSERT_EQ(c->count, 3);
  EXPECT_EQ(c->lines[0].GetString(u"t"), u"caf\u00E9");
  EXPECT_EQ(c->lines[1].GetString(u"t").size(), 2036u);
  EXPECT_FALSE(c->lines[1].Has(u"z"));
  EXPECT_EQ(c->lines[2].GetString(u"z").size(), 950u);  // the rest of the physical line
  EXPECT_FALSE(c->lines[2].Has(u"cmd"));
}

TEST_F(NamedCommandTest, EmptyAndCommentOnlyFilesHaveNoLines) {
  Write("empty", "");
  Write("comments", ";one\n;two\n\n");
  CNamedCommandStore store(folder_, kBuiltIns);
  for (const char16_t* name : {u"empty", u"comments"}) {
    const CNamedCommand* c = store.LoadNamedCommand(name);
    // A file without commands still gives an entry, with a count of zero; null is kept for names
    // that yield no readable file.
    ASSERT_NE(c, nullptr) << vt4::platform::ToUtf8(name);
    EXPECT_EQ(c->count, 0);
  }
}

TEST_F(NamedCommandTest, RewrittenFileLoadsUnderANewKey) {
  Write("mine", "cmd=thumb&w=10\n", 1700000000);
  CNamedCommandStore store(folder_, kBuiltIns);
  const CNamedCommand* first = store.LoadNamedCommand(u"mine");
  ASSERT_NE(first, nullptr);
  // The time is set 100 seconds later by hand, so the key changes however fast the test runs.
  Write("mine", "cmd=thumb&w=20\ncmd=gray\n", 1700000100);
  const CNamedCommand* second = store.LoadNamedCommand(u"mine");
  ASSERT_NE(second, nullptr);
  // Both entries stay in the store. A caller may go on reading the pointer it got before the
  // rewrite, as the checks on first do below.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->tag, TagFor(1700000100));
  EXPECT_EQ(second->count, 2);
  EXPECT_EQ(second->lines[0].GetInt(u"w", 0), 20);
  // The old entry is untouched for requests that still hold it.
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(first->lines[0].GetInt(u"w", 0), 10);
}

TEST_F(NamedCommandTest, NamesThatAreNoFileGiveNone) {
  Write("real", "cmd=gray\n");
  // Has the right name and suffix but is a folder, so existence alone must not be enough to load
  // it.
  std::filesystem::create_directory(folder_ + "/dir.vtcmd");
  CNamedCommandStore store(folder_, kBuiltIns);
  // The explicit length of 6 keeps the NUL and the x. Without it the string would end at "real", a
  // name that does load.
  const std::u16string with_nul(u"real\0x", 6);
  for (const std::u16string& name :
       {std::u16string(u"missing"), std::u16string(u"../real"), std::u16string(u"a/b"),
        std::u16string(u"c:real"), std::u16string(u"..\\real"), with_nul, std::u16string(u"dir")}) {
    EXPECT_EQ(store.LoadNamedCommand(name), nullptr) << vt4::platform::ToUtf8(name);
  }
  EXPECT_NE(store.LoadNamedCommand(u"real"), nullptr);
}

TEST_F(NamedCommandTest, UnreadableFileGivesNoneAndIsNotStored) {
  // Root is not held back by permission bits, so the first load would succeed and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Write("locked", "cmd=gray\n");
  chmod(path.c_str(), 0);
  CNamedCommandStore store(folder_, kBuiltIns);
  EXPECT_EQ(store.LoadNamedCommand(u"locked"), nullptr);
  // chmod leaves the modification time as it was, so a failure remembered under that file time
  // would still be returned by the next load.
  chmod(path.c_str(), 0644);
  EXPECT_NE(store.LoadNamedCommand(u"locked"), nullptr);
}

TEST_F(NamedCommandTest, ConcurrentLoadsShareOneEntry) {
  Write("shared", "cmd=thumb&w=<%w%>\n");
  CNamedCommandStore store(folder_, kBuiltIns);
  // Sized before the threads start, so each one writes its own slot and no lock is needed; the
  // slots are read after the joins.
  std::vector<const CNamedCommand*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = store.LoadNamedCommand(u"shared"); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const CNamedCommand* c : got) EXPECT_EQ(c, got[0]);
}

TEST_F(NamedCommandTest, ResolveCommandByNameSubstring) {
  Write("gra", "cmd=gray\n");
  Write("mythumb", "cmd=thumb&w=<%w%>\n", 1700000000);
  CNamedCommandStore store(folder_, kBuiltIns);
  // A command is built in when its lower-cased name occurs anywhere in the list text, commas
  // included: "l,r" lies inside "thumbnail,resize", while "t,r" is nowhere and so counts as a
  // named command. A line without cmd is not named either.
  struct Case {
    const char* line;
    bool named;
    bool found;
  } cases[] = {
      {"cmd=gra", false, false},  // inside "gray": built in, gra.vtcmd never looked at
      {"cmd=THUMB", false, false}, {"cmd=umb", false, false},   {"cmd=l,r", false, false},
      {"w=5", false, false},       {"cmd=mythumb", true, true}, {"cmd=MyThumb", true, true},
      {"cmd=nosuch", true, false}, {"cmd=t,r", true, false},
  };
  for (const Case& c : cases) {
    // Not null on purpose: for "nosuch" the call has to write null here, and a value left as it
    // was would fail the check.
    const CNamedCommand* named = reinterpret_cast<const CNamedCommand*>(&store);  // sentinel
    std::u16string tag = u"k";
    const bool is_named = ResolveCommand(ParseCommandText(U16(c.line)), store, &named, &tag);
    EXPECT_EQ(is_named, c.named) << c.line;
    if (!c.named) {
      EXPECT_EQ(tag, u"k") << c.line;
      continue;
    }
    EXPECT_EQ(named != nullptr, c.found) << c.line;
    // The tag grows only when a file was found; a named command without a file leaves it at "k".
    EXPECT_EQ(tag, c.found ? u"k" + TagFor(1700000000) : u"k") << c.line;
  }
}

TEST_F(NamedCommandTest, ShadowedFilesAreTheLowerCaseNamesInsideTheBuiltInList) {
  // "gra", "umb" and "b,t" (from "thumb,thumbnail") occur in the list. "mythumb" and "thumbs" do
  // not, and "Gra" is left out because lookups use the lower-case name.
  for (const char* name : {"gra", "umb", "b,t", "mythumb", "Gra", "thumbs"})
    Write(name, "cmd=gray\n");
  std::filesystem::create_directory(folder_ + "/crop.vtcmd");  // a folder is no command file
  std::ofstream(folder_ + "/gray.txt") << "cmd=gray\n";
  CNamedCommandStore store(folder_, kBuiltIns);
  // The comparison depends on order and the files were created in another one, so the names must
  // come back sorted.
  EXPECT_EQ(ShadowedCommandFiles(store),
            (std::vector<std::string>{"b,t.vtcmd", "gra.vtcmd", "umb.vtcmd"}));
  CNamedCommandStore missing(folder_ + "/nosuch", kBuiltIns);
  EXPECT_TRUE(ShadowedCommandFiles(missing).empty());
}

TEST(CommandCheck, AvailableCommandsBySubstring) {
  // The name is searched for in the setting, not the other way round: "humb" is allowed by
  // "thumb,resize" but "thumbs" is not. A setting that starts with "*" allows any name, and the
  // empty name is found in every setting, even an empty one.
  struct Case {
    const char16_t* setting;
    const char16_t* name;
    bool allowed;
  } cases[] = {
      {u"*", u"anything", true},
      {u"*x", u"gray", true},
      {u"thumb,resize", u"thumb", true},
      {u"thumb,resize", u"humb", true},
      {u"thumb,resize", u"b,r", true},
      {u"thumb,resize", u"", true},
      {u"thumb,resize", u"e,r", false},
      {u"thumb,resize", u"gray", false},
      {u"thumb,resize", u"thumbs", false},
      {u"", u"thumb", false},
      {u"", u"", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsCommandAllowed(c.setting, c.name), c.allowed)
        << vt4::platform::ToUtf8(c.setting) << " / " << vt4::platform::ToUtf8(c.name);
}

namespace {

// Builds a command without a file or store. The count serves as the write index, so it ends as the
// number of lines.
CNamedCommand MakeNamed(std::initializer_list<const char*> lines) {
  CNamedCommand n;
  for (const char* l : lines) n.lines[n.count++] = ParseCommandText(U16(l));
  return n;
}

}  // namespace

TEST(Expand, FillsPlaceholdersFromTheRequest) {
  // Dump lists the parameters in name order, joined by "|". A placeholder the request does not
  // fill becomes empty, while text that is no valid placeholder, such as "<%a-b%>" or "<%%>",
  // stays as written. In "<%<%a%>%>" only the inner one is replaced.
  struct Case {
    const char* line;
    const char* request;
    const char* expanded;
  } cases[] = {
      {"cmd=thumb&w=<%w%>&h=<%H%>", "w=100&h=80", "cmd=thumb|h=80|w=100"},
      {"cmd=thumb&w=<%w%>&h=<%H%>", "h=80", "cmd=thumb|h=80|w="},
      {"cmd=x&v=<%a%>x<%b%>", "a=1&b=2", "cmd=x|v=1x2"},
      {"cmd=x&v=<%a-b%>", "a=1&b=2", "cmd=x|v=<%a-b%>"},
      {"cmd=x&v=<%%>&u=<%a%", "a=1", "cmd=x|u=<%a%|v=<%%>"},
      {"cmd=x&v=<%<%a%>%>", "a=1", "cmd=x|v=<%1%>"},
      {"cmd=x&v=pre<%Long_Name9%>post", "long_name9=mid", "cmd=x|v=premidpost"},
      // The raw request value goes in, still percent-encoded.
      {"cmd=text&text=<%t%>", "t=a%20b+c", "cmd=text|text=a%20b+c"},
      // Only placeholders carry request values; names are never expanded.
      {"cmd=x&<%n%>=1", "n=w&other=5", "<%n%>=1|cmd=x"},
      // Inserted text is not scanned again, even when it holds its own placeholder.
      {"cmd=x&v=<%a%>", "a=<%a%>", "cmd=x|v=<%a%>"},
      {"cmd=x&v=<%a%><%b%>", "a=<%b%>&b=2", "cmd=x|v=<%b%>2"},
      {"cmd=x&v=<%a%>%>", "a=<%b", "cmd=x|v=<%b%>"},
  };
  for (const Case& c : cases) {
    const CNamedCommand named = MakeNamed({c.line});
    CParamSet out;
    ASSERT_TRUE(Expand(named, 0, ParseCommandText(U16(c.request)), out)) << c.line;
    EXPECT_EQ(Dump(out), c.expanded) << c.line << " with " << c.request;
  }
}

TEST(Expand, LineIndexOutsideTheCommand) {
  const CNamedCommand two = MakeNamed({"cmd=gray", "cmd=sepia"});
  const CNamedCommand none;
  const CParamSet request = ParseCommandText(u"w=1");
  for (int i : {-1, 2, 100}) {
    // Filled beforehand to show that a refused index leaves the output untouched.
    CParamSet out = ParseCommandText(u"keep=1");
    EXPECT_FALSE(Expand(two, i, request, out)) << i;
    EXPECT_EQ(Dump(out), "keep=1");
  }
  CParamSet out;
  // With no lines even index 0 is out of range.
  EXPECT_FALSE(Expand(none, 0, request, out));
  EXPECT_TRUE(Expand(two, 1, request, out));
  EXPECT_EQ(Dump(out), "cmd=sepia");
}

TEST(Expand, EmptyValueIsPresent) {
  const CNamedCommand named = MakeNamed({"cmd=resize&w=<%w%>&c=<%c%>"});
  CParamSet out;
  // The request is empty, so both placeholders expand to empty values, but their names still get
  // into the result.
  ASSERT_TRUE(Expand(named, 0, CParamSet(), out));
  EXPECT_TRUE(out.Has(u"w"));
  // The default of 7 is for a missing name; an empty value reads as 0. In the same way the colour
  // below does not fall back to its default of 1.
  EXPECT_EQ(out.GetInt(u"w", 7), 0);
  EXPECT_EQ(out.GetColor(u"c", 1), 0xFFFFFFFFu);
}
