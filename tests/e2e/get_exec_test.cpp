// GET and EXEC against the real service process on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <set>
#include <thread>

#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;
namespace fs = std::filesystem;

namespace {

// Looks for a part of a line, so a caller can leave out what varies:
// ",BLOB,cmd=encode&format=gif,0," matches whatever the address and the elapsed time are.
bool Contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// An empty log gives an empty string, which Parse() turns into the -1 defaults, so a test then
// fails on its expectation and not on an access past the end.
std::string LastRequestLine(const CServiceProcess& s) {
  auto lines = s.RequestLines();
  return lines.empty() ? std::string() : lines.back();
}

// "addr,code,source,command,hit,elapsed" → the fields after the address.
struct LogFields {
  // The numbers stay at -1 when a line cannot be split. No test expects that value, so a malformed
  // line cannot pass for a real one.
  int code = -1;
  std::string source, command;
  int hit = -1;
  long elapsed = -1;
};
// The first two commas are sought from the left and the last three from the right, so a source
// path may itself hold commas: in "addr,105,/p/a,b.jpg,cmd=crop,0,0" the source is "/p/a,b.jpg"
// and the command "cmd=crop".
LogFields Parse(const std::string& line) {
  LogFields f;
  size_t a = line.find(','), b = line.find(',', a + 1);
  size_t e = line.rfind(','), d = line.rfind(',', e - 1), c = line.rfind(',', d - 1);
  // With only four commas the third from the right is also the second from the left, so c == b and
  // the line is rejected; a full line has at least five.
  if (a == std::string::npos || e == std::string::npos || c <= b) return f;
  f.code = std::stoi(line.substr(a + 1, b - a - 1));
  f.source = line.substr(b + 1, c - b - 1);
  f.command = line.substr(c + 1, d - c - 1);
  f.hit = std::stoi(line.substr(d + 1, e - d - 1));
  f.elapsed = std::stol(line.substr(e + 1));
  return f;
}

// Each test gets its own fixture object and so its own service process. The start is in Boot() and
// not in SetUp() because the settings differ from test to test.
class Service : public ::testing::Test {
 protected:
  // The settings text may begin with a bare key, as "UseCache=false", or open its own section. An
  // ASSERT in here leaves only Boot(), so a test must wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void Boot(const std::string& ini = std::string()) {
    service_ = std::make_unique<CServiceProcess>(ini);
    photo_ = service_->Path("pictures/photo.jpg");
    ASSERT_TRUE(vt4::test::WritePicture(photo_, 320, 240));
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }
  std::u16string Photo() const { return FromUtf8(photo_); }
  // Null until Boot() has run; photo_ is empty until then too.
  std::unique_ptr<CServiceProcess> service_;
  std::string photo_;
};

TEST_F(Service, EmptyCommandReencodesThenHitsTheCache) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::u16string first, second;
  ASSERT_EQ(service_->Get(Photo(), u"", u"", &first), 0);
  // The reply carries the path of a result file, not its bytes. The first result of a fresh cache
  // goes to the first sub-folder.
  EXPECT_NE(first.find(u"/Cache/cache0000/"), std::u16string::npos) << ToUtf8(first);
  EXPECT_EQ(first.substr(first.size() - 4), u".jpg");
  EXPECT_TRUE(fs::exists(ToUtf8(first)));
  ASSERT_EQ(service_->Get(Photo(), u"", u"", &second), 0);
  EXPECT_EQ(first, second);
  auto lines = service_->RequestLines();
  ASSERT_GE(lines.size(), 2u);
  // The last two lines belong to the two requests above, oldest first: the miss, then the hit.
  EXPECT_EQ(Parse(lines[lines.size() - 2]).hit, 0);
  EXPECT_EQ(Parse(lines.back()).hit, 1);
  EXPECT_EQ(Parse(lines.back()).source, photo_);
}

// The cache key follows the source's last write time to its fine part: a source written again
// (a second later, or within the same second) misses once and its new result then hits.
TEST_F(Service, SourceWrittenAgainMissesOnceThenHits) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::u16string previous;
  ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=60", u"", &previous), 0);
  struct stat st {};
  ASSERT_EQ(stat(photo_.c_str(), &st), 0);
  // The steps start from the time the file really has, so each new time is later than the one the
  // cache has seen.
  timespec when = st.st_mtim;
  for (long step_ns : {1'000'000'000L, 300L}) {
    when.tv_nsec += step_ns % 1'000'000'000L;
    // The carry must be added before the nanoseconds are reduced below. With 999,999,900 ns, a
    // step of 300 gives 1,000,000,200: one second is carried and 200 ns remain.
    when.tv_sec += step_ns / 1'000'000'000L + when.tv_nsec / 1'000'000'000L;
    when.tv_nsec %= 1'000'000'000L;
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, photo_.c_str(), times, 0), 0);
    std::u16string fresh, again;
    ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=60", u"", &fresh), 0);
    EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 0) << step_ns;
    // A new write time must give a new result path, not the old file overwritten.
    EXPECT_NE(fresh, previous) << step_ns;
    ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=60", u"", &again), 0);
    EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 1) << step_ns;
    EXPECT_EQ(again, fresh) << step_ns;
    // The next step has to differ from this result, not from the very first one.
    previous = fresh;
  }
}

TEST_F(Service, RefusalsAnswerTheirCodesAndLogWithoutElapsedTime) {
  // Only thumb and nofile are allowed for requests, while the folder default uses crop, which is
  // not in the list.
  Boot(
      "[ImageProcessing]\r\nAvailableCommands=thumb,nofile\r\n"
      "[DefaultCommand]\r\nCommand0=/defaults/;cmd=crop&x=0&y=0&w=10&h=10\r\n");
  struct Case {
    std::u16string path, query;
    int32_t code;
  } cases[] = {
      {Photo(), u"cmd=crop&w=10&h=10", 105},  // not in AvailableCommands
      {Photo(), u"cmd=mythumb", 105},         // "mythumb" does not occur in the list
      {Photo(), u"cmd=nofile", 103},          // allowed, but no such file
      {u"/nonexistent/a.jpg", u"cmd=thumb&w=10", 102},
  };
  for (const auto& c : cases) {
    std::u16string text;
    EXPECT_EQ(service_->Get(c.path, c.query, u"", &text), c.code) << ToUtf8(c.query);
    LogFields f = Parse(LastRequestLine(*service_));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.command, ToUtf8(c.query));
    EXPECT_EQ(f.hit, 0);
    // The refusals by 103 and 105 must log exactly 0 here; for a missing source the field is not
    // checked.
    if (c.code != 102) EXPECT_EQ(f.elapsed, 0);
  }
  // A crop given only by a folder default command is not subject to the check.
  std::string in_default = service_->Path("defaults/p.jpg");
  // The picture must lie under /defaults/ for Command0 to apply to it.
  ASSERT_TRUE(vt4::test::WritePicture(in_default, 40, 30));
  std::u16string text;
  ASSERT_EQ(service_->Get(FromUtf8(in_default), u"", u"", &text), 0);
  // The source is 40x30, so 10x10 shows that the default crop really ran and the picture was not
  // merely encoded again.
  EXPECT_EQ(vt4::test::PictureSize(ToUtf8(text)), std::make_pair(10, 10));
}

TEST_F(Service, MissingSourceIs102WithTheCacheOff) {
  ASSERT_NO_FATAL_FAILURE(Boot("UseCache=false\r\n"));
  std::u16string text;
  EXPECT_EQ(service_->Get(u"/nonexistent/b.png", u"", u"", &text), 102);
  ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=64", u"", &text), 0);
  // With the cache off a result is still handed over as a file, but in a folder of its own.
  EXPECT_NE(text.find(u"/Cache/nocache/"), std::u16string::npos) << ToUtf8(text);
}

TEST_F(Service, FailingDefaultThenSucceedingRequestCommandIsCached) {
  ASSERT_NO_FATAL_FAILURE(Boot("[DefaultCommand]\r\nCommand0=/framed/;cmd=frame\r\n"));
  std::string p = service_->Path("framed/p.jpg");
  ASSERT_TRUE(vt4::test::WritePicture(p, 80, 60));
  std::u16string text, again;
  // The default of this folder, cmd=frame without parameters, must not spoil the request: its own
  // thumb still answers 0.
  ASSERT_EQ(service_->Get(FromUtf8(p), u"cmd=thumb&w=40", u"", &text), 0);
  // This prefix fits any numbered sub-folder but not /Cache/nocache/, so it tells a cached result
  // from an uncached one.
  EXPECT_NE(text.find(u"/Cache/cache"), std::u16string::npos);
  ASSERT_EQ(service_->Get(FromUtf8(p), u"cmd=thumb&w=40", u"", &again), 0);
  EXPECT_EQ(text, again);
  EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 1);
}

TEST_F(Service, LogShowsTheCommandAsSent) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::u16string text;
  ASSERT_EQ(service_->Get(Photo(), u"cmd=THUMB&W=100&w=200", u"Agent/1.0", &text), 0);
  EXPECT_EQ(Parse(LastRequestLine(*service_)).command, "cmd=THUMB&W=100&w=200");
  // Parameter names ignore case and the first of two equal ones wins: W=100 counts, w=200 does
  // not. The log line above still keeps both as they were sent.
  EXPECT_EQ(vt4::test::PictureSize(ToUtf8(text)).first, 100);
}

TEST_F(Service, CodePageRequestGetsItsPathInThatCodePage) {
  // The cache folder lies outside the service's home, so the process id and the time keep runs
  // apart, and the test removes it itself at the end.
  Boot("CachePath=" + std::string("/tmp/") + "\xEC\xBA\x90\xEC\x8B\x9C" + "-" +
       std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "\r\n");
  vt4::protocol::Bytes request;
  ASSERT_TRUE(
      vt4::protocol::BuildGetRequestCodePage(Photo(), u"cmd=thumb&w=50", u"", 949, &request));
  std::string reply = service_->Raw(std::string(request.begin(), request.end()));
  // The reply starts with 12 bytes, with the result code at offset 4; the path follows from offset
  // 12.
  ASSERT_GT(reply.size(), 12u);
  EXPECT_EQ(vt4::protocol::LoadI32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), 0);
  std::string path = reply.substr(12);
  ASSERT_FALSE(path.empty());
  // The terminating zero is part of the text sent. It has to go before the conversion, or it would
  // end up in the file name.
  EXPECT_EQ(path.back(), '\0');
  path.pop_back();
  std::u16string wide;
  ASSERT_TRUE(vt4::platform::FromCodePage(path, 949, &wide));
  EXPECT_NE(wide.find(u"\uCE90\uC2DC"), std::u16string::npos);  // the Hangul folder name
  EXPECT_TRUE(fs::exists(ToUtf8(wide)));
  // A result is root/sub-folder/file, so two steps up give the cache root. The service is stopped
  // before that folder is deleted.
  fs::path cache_root = fs::path(ToUtf8(wide)).parent_path().parent_path();
  service_->Stop();
  std::error_code ec;
  fs::remove_all(cache_root, ec);
}

TEST_F(Service, NineResultsGoToTheSubFoldersInTurn) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::vector<std::string> folders;
  for (int i = 0; i < 9; ++i) {
    std::u16string text;
    // Nine different widths, 20 to 28, make nine misses; a repeated one would hit and take no new
    // folder. The eighth result goes to cache0007 and the ninth starts again at cache0000.
    ASSERT_EQ(service_->Get(Photo(), FromUtf8("cmd=thumb&w=" + std::to_string(20 + i)), u"", &text),
              0);
    folders.push_back(fs::path(ToUtf8(text)).parent_path().filename().string());
  }
  std::vector<std::string> expected = {"cache0000", "cache0001", "cache0002",
                                       "cache0003", "cache0004", "cache0005",
                                       "cache0006", "cache0007", "cache0000"};
  EXPECT_EQ(folders, expected);
}

TEST_F(Service, RestartKeepsTheIndexAndALostIndexEmptiesTheCache) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::u16string first, second;
  ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=33", u"", &first), 0);
  ASSERT_EQ(service_->Stop(), 0);
  ASSERT_TRUE(service_->Start());
  ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=33", u"", &second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 1);
  ASSERT_EQ(service_->Stop(), 0);
  // The index is removed while the service is down, so the next start finds none. The result files
  // are then deleted too, as nothing refers to them any more.
  fs::remove(service_->Path("Cache/index.dat"));
  ASSERT_TRUE(service_->Start());
  EXPECT_FALSE(fs::exists(ToUtf8(first)));
  ASSERT_EQ(service_->Get(Photo(), u"cmd=thumb&w=33", u"", &second), 0);
  EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 0);
}

TEST_F(Service, ThumbnailRuleSizesFollowTheDevice) {
  // Positions matter to the device table: the second child of the root is the device list.
  ASSERT_NO_FATAL_FAILURE(Boot("[ThumbnailRule]\r\nRule0=phone;240:120:90\r\n"));
  // Boot() has already started the service, since the home folder comes with it; the table written
  // here takes effect only through the restart below.
  service_->WriteFile("mdevice.xml",
                      "\xEF\xBB\xBF<mdevice>\r\n\t<about/>\r\n\t<devices>\r\n"
                      "\t\t<family user_agent=\"phonex\" res_width=\"240\" res_height=\"320\"/>\r\n"
                      "\t</devices>\r\n</mdevice>\r\n");
  ASSERT_EQ(service_->Stop(), 0);  // the detector reads the table at start
  ASSERT_TRUE(service_->Start());
  std::u16string phone, desktop, other, resized;
  // The rule is named "phone" in the settings and "PHONE" here: the name is matched without regard
  // to case.
  const std::u16string query = u"cmd=thumb&w=200&h=200&thumbrule=PHONE";
  ASSERT_EQ(service_->Get(Photo(), query, u"Mozilla/5.0 (PhoneX 2)", &phone), 0);
  ASSERT_EQ(service_->Get(Photo(), query, u"Mozilla/5.0 (Desktop)", &desktop), 0);
  ASSERT_EQ(service_->Get(Photo(), query, u"Mozilla/5.0 (Other desktop)", &other), 0);
  EXPECT_NE(phone, desktop);
  EXPECT_EQ(desktop, other);  // two undetected agents share one entry
  // The table gives PhoneX a width of 240, and the rule maps 240 to 120x90. So the phone's
  // thumbnail stays within that box although the query asks for 200x200.
  auto small = vt4::test::PictureSize(ToUtf8(phone));
  auto big = vt4::test::PictureSize(ToUtf8(desktop));
  EXPECT_LE(small.first, 120);
  EXPECT_LE(small.second, 90);
  EXPECT_GT(big.first, 120);
  // The rule works on thumb only: resize keeps the requested 200x150 even for a detected phone.
  ASSERT_EQ(service_->Get(Photo(), u"cmd=resize&w=200&h=150&thumbrule=phone", u"PhoneX", &resized),
            0);
  EXPECT_EQ(vt4::test::PictureSize(ToUtf8(resized)), std::make_pair(200, 150));
}

TEST_F(Service, NamedCommandLinesTakeTheDeviceSizeAndTheirTagKeysTheCache) {
  ASSERT_NO_FATAL_FAILURE(Boot("[ThumbnailRule]\r\nRule0=phone;240:120:90\r\n"));
  service_->WriteFile("mdevice.xml",
                      "\xEF\xBB\xBF<mdevice>\r\n\t<about/>\r\n\t<devices>\r\n"
                      "\t\t<family user_agent=\"phonex\" res_width=\"240\" res_height=\"320\"/>\r\n"
                      "\t</devices>\r\n</mdevice>\r\n");
  // The placeholders take the values of the request, so w=200&h=200 turns the first command into a
  // 200x200 thumb, which the rule may then reduce for a phone.
  service_->WriteFile("Command/mthumb.vtcmd",
                      "; sized by the page or the device\r\n"
                      "cmd=thumb&w=<%w%>&h=<%h%>&thumbrule=phone\r\ncmd=gray\r\n");
  ASSERT_EQ(service_->Stop(), 0);
  ASSERT_TRUE(service_->Start());
  std::u16string phone, desktop, again;
  ASSERT_EQ(service_->Get(Photo(), u"cmd=mthumb&w=200&h=200", u"PhoneX", &phone), 0);
  ASSERT_EQ(service_->Get(Photo(), u"cmd=mthumb&w=200&h=200", u"Desktop", &desktop), 0);
  EXPECT_NE(phone, desktop);
  auto small = vt4::test::PictureSize(ToUtf8(phone));
  EXPECT_LE(small.first, 120);
  EXPECT_LE(small.second, 90);
  EXPECT_EQ(vt4::test::PictureSize(ToUtf8(desktop)).first, 200);
  // Editing the file changes its tag, so the same request misses.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The new text also drops the gray line, so the old cached result would be wrong for it.
  service_->WriteFile("Command/mthumb.vtcmd", "cmd=thumb&w=<%w%>&h=<%h%>&thumbrule=phone\r\n");
  ASSERT_EQ(service_->Get(Photo(), u"cmd=mthumb&w=200&h=200", u"Desktop", &again), 0);
  EXPECT_NE(again, desktop);
  EXPECT_EQ(Parse(LastRequestLine(*service_)).hit, 0);
}

// Adds nothing to the fixture; it only groups the EXEC tests under their own suite name.
class Exec : public Service {};

TEST_F(Exec, BytesInPngOut) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  std::string png = service_->Path("in.png");
  ASSERT_TRUE(vt4::test::WritePicture(png, 200, 100, true));
  std::string bytes;
  vt4::protocol::ExecReply body;
  ASSERT_EQ(
      service_->Exec(vt4::protocol::kSourceImageBytes, service_->ReadFile("in.png"),
                     u"cmd=resize&w=100&h=50\ncmd=encode&format=png&quality=80", &body, &bytes),
      0);
  EXPECT_EQ(body.body_type, vt4::protocol::kBodyBinary);
  ASSERT_GT(bytes.size(), 8u);
  // The letters start at the second byte of a PNG signature, hence the offset of 1.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  service_->WriteFile("out.png", bytes);
  EXPECT_EQ(vt4::test::PictureSize(service_->Path("out.png")), std::make_pair(100, 50));
  LogFields f = Parse(LastRequestLine(*service_));
  EXPECT_EQ(f.source, "BLOB");
  // Only the first command line is logged, with "..." when more follow; a single line is logged
  // without it.
  EXPECT_EQ(f.command, "cmd=resize&w=100&h=50...");
}

TEST_F(Exec, CodesAndReplies) {
  // Saves on the service machine go only into the listed folders.
  ASSERT_NO_FATAL_FAILURE(Boot("[ImageProcessing]\r\nSaveFolders=saved\r\n"));
  std::string photo_bytes = service_->ReadFile(photo_);
  std::string saved = service_->Path("saved/out.jpg");
  fs::create_directories(service_->Path("saved"));
  // Rows of kind 3 send the picture's bytes, rows of kind 1 its path. A code of -200 is no reply
  // of the service but stands for "any code above 200". An unknown command fails the request when
  // it comes before the encode, but not when it comes after it.
  struct Case {
    int16_t kind;
    std::string data;
    std::u16string lines;
    int32_t code;
    int16_t body;
  } cases[] = {
      {3, photo_bytes, u"cmd=encode&format=gif", 202, 0},
      {3, photo_bytes, u"cmd=encode&format=JPEG", 0, 2},
      {1, photo_, FromUtf8("cmd=gray\ncmd=encode&path=" + saved), 0, 1},
      {1, photo_, u"cmd=encode&path=/nonexistent-folder/x.jpg", -200, 0},
      {1, photo_, u"cmd=missingnamed\ncmd=encode&format=png", 103, 0},
      {1, photo_, u"cmd=crop&x=5000&y=5000&w=10&h=10\ncmd=encode&format=png", -200, 0},
      {3, photo_bytes, u"cmd=encode&format=png\ncmd=nosuchcommand", 0, 2},
      {3, std::string("not an image"), u"cmd=encode&format=png", -200, 0},
      {1, service_->Path("missing.jpg"), u"cmd=encode&format=png", -200, 0},
  };
  for (const auto& c : cases) {
    vt4::protocol::ExecReply body;
    int32_t code = service_->Exec(c.kind, c.data, c.lines, &body, nullptr);
    if (c.code == -200)
      EXPECT_GT(code, 200) << ToUtf8(c.lines);
    else
      EXPECT_EQ(code, c.code) << ToUtf8(c.lines);
    // The body type is compared only on success; the 0 in the failing rows is a filler.
    if (code == 0) EXPECT_EQ(body.body_type, c.body) << ToUtf8(c.lines);
  }
  // The saved file has the size of the source, as gray changes only the colours.
  EXPECT_EQ(vt4::test::PictureSize(saved), std::make_pair(320, 240));
  auto lines = service_->RequestLines();
  EXPECT_TRUE(Contains(lines, ",BLOB,cmd=encode&format=gif,0,"));
  EXPECT_TRUE(Contains(lines, photo_ + ",cmd=gray...,0,"));
}

TEST_F(Exec, CaptureIsReportedAsFailed) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  vt4::protocol::ExecReply body;
  EXPECT_EQ(service_->Exec(vt4::protocol::kSourceCaptureUrl, "http://127.0.0.1:9/",
                           u"cmd=encode&format=png", &body, nullptr),
            107);
  // A capture logs its URL in the source field, where a picture sent as bytes shows BLOB.
  EXPECT_NE(LastRequestLine(*service_).find(",107,http://127.0.0.1:9/,cmd=encode&format=png,0,"),
            std::string::npos);
}

TEST_F(Service, UnknownCommandNameGets100) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  vt4::protocol::Bytes request;
  ASSERT_TRUE(vt4::protocol::BuildGetRequest(Photo(), u"", u"", &request));
  // The name starts at offset 8 with two bytes per character, low byte first, so every second byte
  // is set and the length stays the same. Only the case differs from "GET", and that is enough to
  // be refused.
  request[8] = 'G';
  request[10] = 'e';
  request[12] = 't';  // "Get"
  std::string reply = service_->Raw(std::string(request.begin(), request.end()));
  // A refusal is the bare 12-byte header, with no text after it.
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(vt4::protocol::LoadI32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), 100);
}

}  // namespace
