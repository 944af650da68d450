/*
 * Runs the daily log against real files in temporary folders and compares what lands on disk, byte
 * for byte where the clock is fixed. Most tests drive a ClockedLog: open it, move `now`, write
 * through WriteMessage or WriteRequestLine, then read the file back and compare it with the byte
 * order mark, a Header and the expected lines. The clock is in place before Open because the
 * header carries the time of opening. The two tests with many threads use the log's own clock
 * instead and check the shape and order of lines rather than their times.
 */
#include "config/daily_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/common/test_home.h"

using vt4::config::CDailyLog;

using vt4::test::ReadFile;
using vt4::test::TempHome;

namespace {

// std::tm counts years from 1900 and months from 0, so At(2024, 3, 15, ...) stores 124 and 2.
// Weekday, day of the year and the daylight flag stay zero.
std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Expected header block: four CR LF lines, each stamped with `time`. `date` holds the full date
// and time, so callers pass the same moment in both forms.
std::string Header(const std::string& time, const std::string& date) {
  return time + " # Software: Orlane Vintor 4 Service\r\n" + time + " # Version: 1.0\r\n" + time +
         " # Date: " + date + "\r\n" + time +
         " # "
         "ClientIP,ReturnCode,SrcImageFile,RuradAdamand,CacheHit,ElapsedTime,AdditionalMessage\r\n";
}

const std::string kBom = "\xEF\xBB\xBF";

// A log in a private folder whose clock the test moves.
struct ClockedLog {
  // Members are destroyed in reverse order, so the log goes before the clock value it reads and
  // before the folder its file is in.
  TempHome home;
  std::tm now = At(2024, 3, 15, 12, 34, 56);
  CDailyLog log;
  ClockedLog() {
    // The lambda reads `now` through `this` on each call, so assigning to `now` affects the next
    // write. A copied or moved ClockedLog would leave its log reading the old object's clock.
    log.SetClockForTesting([this] { return now; });
  }
  std::string File(const char* name) { return ReadFile(home / name); }
};

}  // namespace

TEST(DailyLog, NewFileHasBomAndHeader) {
  ClockedLog l;
  ASSERT_TRUE(l.log.Open(l.home.path()));
  EXPECT_EQ(l.log.CurrentPath(), l.home / "20240315.log");
  // Moving the clock between Open and the write shows that the header keeps the opening time, :56,
  // while the message gets its own, :59.
  l.now.tm_sec = 59;
  l.log.WriteMessage("# %s\r\n", "Service started successfully.");
  EXPECT_EQ(l.File("20240315.log"), kBom + Header("12:34:56", "2024-03-15 12:34:56") +
                                        "12:34:59 # Service started successfully.\r\n");
}

TEST(DailyLog, LineLimits) {
  // 1023 characters is the longest text accepted. From 1024 on, the whole record, time included,
  // is replaced by a fixed line.
  struct Case {
    size_t length;
    bool fits;
  } cases[] = {{1, true}, {1023, true}, {1024, false}, {5000, false}};
  for (const auto& k : cases) {
    ClockedLog l;
    ASSERT_TRUE(l.log.Open(l.home.path()));
    std::string text(k.length, 'n');
    l.log.WriteMessage("%s", text.c_str());
    // Neither text ends in CR LF and the log adds none, so in the fitting cases the two records
    // run together on one line.
    l.log.WriteRequestLine(std::u16string(k.length, u'w'));
    std::string body = l.File("20240315.log")
                           .substr(kBom.size() + Header("12:34:56", "2024-03-15 12:34:56").size());
    if (k.fits)
      EXPECT_EQ(body, "12:34:56 " + text + "12:34:56 " + std::string(k.length, 'w')) << k.length;
    else
      EXPECT_EQ(body, "Invalid log data\r\nInvalid log data\r\n") << k.length;
  }
}

TEST(DailyLog, RequestLinesAreUtf8) {
  ClockedLog l;
  ASSERT_TRUE(l.log.Open(l.home.path()));
  l.log.WriteRequestLine(u"127.0.0.1,0,/사진/café.jpg,cmd=thumb&w=120,0,15\r\n");
  // 1023 units that take three bytes each are written whole.
  std::u16string wide(1021, u'가');
  // 1021 + 2 makes 1023 units, the longest that fits, yet 1021 * 3 + 2 = 3065 bytes in the file.
  // The limit therefore counts UTF-16 units, not UTF-8 bytes.
  wide += u"\r\n";
  l.log.WriteRequestLine(wide);
  std::string text = l.File("20240315.log");
  EXPECT_NE(
      text.find("12:34:56 "
                "127.0.0.1,0,/\xEC\x82\xAC\xEC\xA7\x84/caf\xC3\xA9.jpg,cmd=thumb&w=120,0,15\r\n"),
      std::string::npos);
  std::string expect;
  for (int i = 0; i < 1021; ++i) expect += "\xEA\xB0\x80";
  EXPECT_NE(text.find("12:34:56 " + expect + "\r\n"), std::string::npos);
}

TEST(DailyLog, DayChangeOpensTheNewDaysFile) {
  struct Case {
    // The second case keeps the day number, 15, and changes only the month, so comparing days of
    // the month alone would miss it. The third changes the year as well.
    std::tm next;
    const char* name;
    const char* date;
  } cases[] = {
      {At(2024, 3, 16, 0, 0, 1), "20240316.log", "2024-03-16 00:00:01"},
      {At(2024, 4, 15, 9, 0, 0), "20240415.log", "2024-04-15 09:00:00"},
      {At(2025, 1, 1, 0, 0, 0), "20250101.log", "2025-01-01 00:00:00"},
  };
  for (const auto& k : cases) {
    ClockedLog l;
    l.now = At(2024, 3, 15, 23, 59, 59);
    ASSERT_TRUE(l.log.Open(l.home.path()));
    l.log.WriteMessage("# old\r\n");
    l.now = k.next;
    // No call to Open comes in between: the write itself notices the new date and switches files.
    l.log.WriteMessage("# new\r\n");
    // Skips "2024-03-16 " (11 characters) to leave the time, here "00:00:01".
    std::string t = std::string(k.date).substr(11);
    EXPECT_EQ(l.File(k.name), kBom + Header(t, k.date) + t + " # new\r\n") << k.name;
    // The old day's file must end with its own last line, with nothing of the new day in it.
    EXPECT_EQ(l.File("20240315.log"),
              kBom + Header("23:59:59", "2024-03-15 23:59:59") + "23:59:59 # old\r\n");
    EXPECT_EQ(l.log.CurrentPath(), l.home / k.name);
  }
}

TEST(DailyLog, RestartOnTheSameDayAppendsAHeader) {
  ClockedLog l;
  ASSERT_TRUE(l.log.Open(l.home.path()));
  l.log.WriteMessage("# first run\r\n");
  l.log.Close();
  CDailyLog second;
  second.SetClockForTesting([] { return At(2024, 3, 15, 18, 0, 0); });
  // The trailing slash must lead to the same file. The log finds it already there and appends a
  // new header, but no second byte order mark.
  ASSERT_TRUE(second.Open(l.home.path() + "/"));
  second.WriteMessage("# second run\r\n");
  EXPECT_EQ(l.File("20240315.log"),
            kBom + Header("12:34:56", "2024-03-15 12:34:56") + "12:34:56 # first run\r\n" +
                Header("18:00:00", "2024-03-15 18:00:00") + "18:00:00 # second run\r\n");
}

TEST(DailyLog, UnopenableFolderDropsLines) {
  ClockedLog l;
  EXPECT_FALSE(l.log.Open(l.home / "missing"));
  EXPECT_FALSE(l.log.IsOpen());
  l.log.WriteMessage("# dropped %d\r\n", 1);
  l.log.WriteRequestLine(u"dropped\r\n");
  EXPECT_FALSE(vt4::test::Exists(l.home / "missing"));
}

TEST(DailyLog, FailedReopenClosesTheLogForGood) {
  ClockedLog l;
  std::string folder = l.home / "logs";
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(l.log.Open(folder));
  // The log still holds its open file, so losing the folder shows only when the next date needs a
  // new file.
  std::filesystem::remove_all(folder);
  l.now = At(2024, 3, 16, 0, 0, 0);
  l.log.WriteMessage("# lost\r\n");
  EXPECT_FALSE(l.log.IsOpen());
  // Bringing the folder back does not revive the log: after a failed switch, later writes do not
  // try to open the file again.
  std::filesystem::create_directory(folder);
  l.log.WriteMessage("# still lost\r\n");
  EXPECT_FALSE(vt4::test::Exists(folder + "/20240316.log"));
}

TEST(DailyLog, FullDiskLosesLinesOnly) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ClockedLog l;
  // Every write to /dev/full fails with "no space left". Linking it under the day's file name
  // makes the log meet that error, and the calls only have to return.
  std::filesystem::create_symlink("/dev/full", l.home / "20240315.log");
  l.log.Open(l.home.path());
  for (int i = 0; i < 100; ++i) l.log.WriteMessage("# line %d\r\n", i);
  l.log.WriteRequestLine(u"x\r\n");
}

TEST(DailyLog, ConcurrentWritersNeverInterleave) {
  TempHome home;
  CDailyLog log;
  ASSERT_TRUE(log.Open(home.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own fill letter, lower case for messages and upper case for request
        // lines, so a mix of two records shows up as unequal letters.
        if (i % 2)
          log.WriteMessage("# writer %d line %d %s\r\n", t, i, std::string(100, 'a' + t).c_str());
        else
          log.WriteRequestLine(u"wide," + std::u16string(100, u'A' + t) + u"\r\n");
      }
    });
  for (auto& th : threads) th.join();
  std::string text = ReadFile(log.CurrentPath()).substr(kBom.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 2;
    // The time and its space, "12:34:56 ", take 9 characters, so the body starts at index 9.
    ASSERT_GT(line.size(), 9u);
    std::string body = line.substr(9);
    if (body.rfind("# writer ", 0) == 0) {
      char fill = body[body.size() - 1];
      EXPECT_EQ(body.substr(body.size() - 100), std::string(100, fill)) << line;
    } else if (body.rfind("wide,", 0) == 0) {
      // "wide," is 5 characters and the fill 100. A longer or shorter body means that records were
      // joined or cut.
      EXPECT_EQ(body.size(), 105u) << line;
      EXPECT_EQ(body.substr(5), std::string(100, body[5])) << line;
    } else {
      EXPECT_EQ(body.rfind("# ", 0), 0u) << line;  // header lines
    }
  }
}

TEST(DailyLog, ControlCharactersAreEscapedInOneForm) {
  // Only a CR LF at the very end is kept as a line end; the same bytes elsewhere become \x0D\x0A.
  // Backslashes are doubled so that escaped bytes and literal text cannot be confused. The NUL
  // case gives its length, 7, because a plain C string would stop at the zero byte.
  struct Case {
    std::string text, written;
  } cases[] = {
      {"plain,line\r\n", "plain,line\r\n"},
      {"a\r\nb\r\n", "a\\x0D\\x0Ab\r\n"},
      {"tab\there\x01\x1F\x7F\r\n", "tab\\x09here\\x01\\x1F\\x7F\r\n"},
      {"back\\slash\\x0A\r\n", "back\\\\slash\\\\x0A\r\n"},  // a literal "\x0A" stays readable
      {"lone\n", "lone\\x0A"},                               // no final CR LF: none is added
      {"caf\xC3\xA9\r\n", "caf\xC3\xA9\r\n"},                // UTF-8 is not touched
      {std::string("nul\0x\r\n", 7), "nul\\x00x\r\n"},
  };
  for (const auto& k : cases) {
    std::string out;
    CDailyLog::Escape(k.text, &out);
    EXPECT_EQ(out, k.written) << k.text;
  }
}

TEST(DailyLog, ClientTextCannotBreakALine) {
  ClockedLog l;
  ASSERT_TRUE(l.log.Open(l.home.path()));
  // A path that tries to forge a request line and a stop message, through both writers.
  const std::string forged = "/a.jpg\r\n12:00:00 # Service stopped successfully.\r\n";
  // The path's own CR LF pairs sit inside the line and must be escaped, while the final one, added
  // by the caller, still ends it.
  l.log.WriteRequestLine(u"127.0.0.1,102," + vt4::platform::FromUtf8(forged) +
                         u",cmd=thumb,0,0\r\n");
  l.log.WriteMessage("# The file %s was refused.\r\n", forged.c_str());
  std::string body =
      l.File("20240315.log").substr(kBom.size() + Header("12:34:56", "2024-03-15 12:34:56").size());
  EXPECT_EQ(body,
            "12:34:56 127.0.0.1,102,/a.jpg\\x0D\\x0A12:00:00 # Service stopped "
            "successfully.\\x0D\\x0A,cmd=thumb,0,0\r\n"
            "12:34:56 # The file /a.jpg\\x0D\\x0A12:00:00 # Service stopped "
            "successfully.\\x0D\\x0A was refused.\r\n");
}

// Lines share writes: once the writers are done nothing is left queued, and each writer's
// lines are in the file in the order it wrote them.
TEST(DailyLog, SharedWritesKeepEveryLineInOrder) {
  TempHome home;
  CDailyLog log;
  ASSERT_TRUE(log.Open(home.path()));
  const std::string path = log.CurrentPath();
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread alternates between the two writers, so the order has to hold across both and
        // not just within one.
        if (i % 2)
          log.WriteMessage("# w%d,%d,narrow\r\n", t, i);
        else
          log.WriteRequestLine(
              vt4::platform::FromUtf8("w" + std::to_string(t) + "," + std::to_string(i) + "\r\n"));
      }
    });
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  while (std::getline(in, line)) {
    // Finds the "w" by its fixed place: index 9 in "12:34:56 w3,14" and 11 in "12:34:56 #
    // w3,15,narrow". Header lines give 0 and are skipped.
    const size_t w = line.find(" w") == 8 ? 9 : line.find("# w") == 9 ? 11 : 0;
    if (!w) continue;
    // stoi stops at the first character that is not a digit, so the comma ends the thread number,
    // and a comma or the CR that getline leaves ends the line number.
    const int t = std::stoi(line.substr(w + 1));
    const int i = std::stoi(line.substr(line.find(',') + 1));
    EXPECT_EQ(i, next[size_t(t)]) << line;
    // Continuing from the number just read makes one gap fail once instead of on every later line.
    next[size_t(t)] = i + 1;
    ++seen;
  }
  // Lines lost from a thread's end leave no later number to mismatch; only the total, 8 * 2000 =
  // 16000, reveals them.
  EXPECT_EQ(seen, kThreads * kLines);
}
