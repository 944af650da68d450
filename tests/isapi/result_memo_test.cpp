// The result memo on its own: what an entry is bound to (source, result file, lifetime,
// settings generation), its bound, and many threads at once. Time is handed in, so expiry
// needs no sleeping.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "isapi/result_memo.h"
#include "tests/common/temp_folder.h"

using vt4::isapi::CResultMemo;
using vt4::isapi::FileStamp;
using vt4::isapi::MemoTerms;
using vt4::isapi::StampFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends, and a stamp
// taken on the next line sees the full text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Memo : public ::testing::Test {
 protected:
  // The table test also calls this by hand between cases, to put back files that the case before
  // rewrote, deleted or replaced.
  void SetUp() override {
    WriteText(source_path_, "source");
    WriteText(result_, "result");
  }
  // Stamps the file anew on each call and dereferences without a check, so the source must exist
  // when a test calls it.
  FileStamp Source() const { return *StampFile(source_path_); }

  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  vt4::test::TempFolder folder_;
  const std::string source_path_ = folder_ / "a.jpg";
  const std::string result_ = folder_ / "r.jpg";
  const CResultMemo::Clock::time_point t0_ = CResultMemo::Clock::now();
  // In order: settings generation, entry lifetime, and the largest number of entries. A lifetime
  // of zero turns the memo off.
  const MemoTerms terms_{1, 60s, 16};
};

TEST(MemoStamp, TellsFoldersFromFilesAndSeesEveryChange) {
  vt4::test::TempFolder folder;
  const std::string f = folder / "f";
  EXPECT_FALSE(StampFile(f)) << "missing";
  ASSERT_TRUE(StampFile(folder.path()));
  EXPECT_FALSE(StampFile(folder.path())->regular) << "a folder";
  WriteText(f, "abc");
  const FileStamp first = *StampFile(f);
  // UTIME_OMIT leaves the access time alone; the second element, filled below, becomes the
  // modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  // The remainder keeps the field in range: 999999999 + 1 wraps to 0, where 1000000000 would make
  // utimensat fail. The text stays three bytes long, so a changed size cannot explain the new
  // stamp.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;  // a nanosecond apart
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_NE(*StampFile(f), first) << "mtime nanoseconds";
}

// One remembered answer, then the request again after one change each.
TEST_F(Memo, AnEntryHoldsOnlyWhileEverythingItWasMadeFromHolds) {
  // The change runs between Remember and Find. The request, the time offset and the terms are
  // those of the lookup; the entry itself is made with "GET a", t0_ and terms_.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string request;
    std::chrono::milliseconds later;
    MemoTerms terms;
    bool hit;
  } cases[] = {
      {"same request", [] {}, "GET a", 0ms, terms_, true},
      {"other request", [] {}, "GET b", 0ms, terms_, false},
      {"a request that only begins the same", [] {}, "GET a ", 0ms, terms_, false},
      {"just before the lifetime ends", [] {}, "GET a", 59999ms, terms_, true},
      {"expired", [] {}, "GET a", 60000ms, terms_, false},
      {"source rewritten", [this] { WriteText(source_path_, "source, new"); }, "GET a", 0ms, terms_,
       false},
      {"result deleted", [this] { fs::remove(result_); }, "GET a", 0ms, terms_, false},
      {"result replaced",
       [this] {
         // The bytes and the path end up the same, but after the rename the path names another
         // file. A check that the result merely exists would wrongly hit here.
         WriteText(result_ + ".new", "result");
         fs::rename(result_ + ".new", result_);
       },
       "GET a", 0ms, terms_, false},
      {"settings reloaded", [] {}, "GET a", 0ms, MemoTerms{2, 60s, 16}, false},
      {"memo turned off", [] {}, "GET a", 0ms, MemoTerms{1, 0s, 16}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    CResultMemo memo;
    memo.Remember(terms_, "GET a", Source(), result_, t0_);
    c.change();
    // Stamped again after the change, so the rewritten source (11 bytes, before 6) reaches Find
    // with its new stamp, as it would in a later request.
    const std::optional<FileStamp> source = StampFile(source_path_);
    ASSERT_TRUE(source);
    // The lifetime's end is exclusive: with 60 s, an offset of 59999 ms still hits and 60000 ms
    // misses.
    const auto found = memo.Find(c.terms, c.request, *source, t0_ + c.later);
    EXPECT_EQ(found.has_value(), c.hit);
    if (found) EXPECT_EQ(*found, result_);
  }
}

TEST_F(Memo, StaleEntriesAreDroppedAndCounted) {
  CResultMemo memo;
  memo.Remember(terms_, "GET a", Source(), result_, t0_);
  EXPECT_TRUE(memo.Find(terms_, "GET a", Source(), t0_));
  fs::remove(result_);
  // This lookup meets an entry whose result file is gone. It counts as a miss and also removes the
  // entry, which is why the totals below show none left.
  EXPECT_FALSE(memo.Find(terms_, "GET a", Source(), t0_));
  const CResultMemo::Counts c = memo.Totals();
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.entries, 0u);
  // Nothing is kept for a result that is not there or no file, or for an over-long request.
  memo.Remember(terms_, "GET a", Source(), result_, t0_);
  memo.Remember(terms_, "GET a", Source(), folder_.path(), t0_);
  // The result is back, so the two calls below are not refused for a missing file; they are about
  // the length of the request and of the result path.
  WriteText(result_, "result");
  memo.Remember(terms_, std::string(CResultMemo::kMaxRequestBytes + 1, 'x'), Source(), result_,
                t0_);
  std::string long_result = folder_.path();  // the same file, named the long way
  while (long_result.size() <= CResultMemo::kMaxResultBytes) long_result += "/.";
  memo.Remember(terms_, "GET a", Source(), long_result + "/r.jpg", t0_);
  EXPECT_EQ(memo.Totals().entries, 0u);
}

// A reload drops what the old settings held; a request still on them changes nothing.
TEST_F(Memo, NewerSettingsDropTheOldEntries) {
  CResultMemo memo;
  // Hides the fixture's terms_. The bound is far above the ten entries, so eviction cannot lower
  // the counts.
  const MemoTerms terms_{1, 60s, 1000};
  for (int i = 0; i < 10; ++i)
    memo.Remember(terms_, "GET " + std::to_string(i), Source(), result_, t0_);
  EXPECT_EQ(memo.Totals().entries, 10u);
  // Adopting a newer generation empties the memo at once, without waiting for a lookup to find the
  // entries stale.
  memo.Adopt(2);
  EXPECT_EQ(memo.Totals().entries, 0u);
  memo.Remember(terms_, "GET old", Source(), result_, t0_);
  EXPECT_EQ(memo.Totals().entries, 0u) << "made under older settings";
  EXPECT_FALSE(memo.Find(terms_, "GET old", Source(), t0_));
  const MemoTerms newer{2, 60s, 1000};
  memo.Remember(newer, "GET new", Source(), result_, t0_);
  EXPECT_TRUE(memo.Find(newer, "GET new", Source(), t0_));
  memo.Adopt(1);  // late: an older generation never comes back
  EXPECT_TRUE(memo.Find(newer, "GET new", Source(), t0_));
}

TEST_F(Memo, TheEntryBoundHoldsWhateverItIs) {
  // Each round stores more requests than fit, 53 for a bound of 1 and 3050 for 1000, so eviction
  // is at work in all of them.
  for (size_t bound : {1u, 3u, 16u, 40u, 1000u}) {
    SCOPED_TRACE(bound);
    CResultMemo memo;
    const MemoTerms terms{1, 60s, bound};
    for (size_t i = 0; i < 3 * bound + 50; ++i) {
      const std::string request = "GET " + std::to_string(i);
      memo.Remember(terms, request, Source(), result_, t0_);
      ASSERT_LE(memo.Totals().entries, bound);
      EXPECT_TRUE(memo.Find(terms, request, Source(), t0_)) << "the newest is kept";
    }
  }
}

// Threads on shared keys: every hit is the answer of its own request.
TEST_F(Memo, ConcurrentRequestsGetTheirOwnAnswers) {
  // The files hold the same text but have different paths, and the path is what Find returns, so
  // an answer given to the wrong key shows.
  std::vector<std::string> results;
  for (int k = 0; k < 8; ++k) {
    results.push_back(folder_ / ("r" + std::to_string(k)));
    WriteText(results.back(), "r");
  }
  CResultMemo memo;
  const FileStamp source = Source();
  std::atomic<uint64_t> generation{1};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Fewer entries than keys, so evictions are under way too; thread 0 reloads meanwhile.
        const MemoTerms terms{generation.load(), 60s, 6};
        // Fires at i = 499, 999 and so on to 2999, six times, taking the generation from 1 to 7.
        // The terms were read before, so this thread finishes the round on the older generation.
        if (t == 0 && i % 500 == 499) memo.Adopt(++generation);
        // 7 and 8 share no factor, so each thread walks through all eight keys; adding t starts
        // the threads on different ones.
        const int k = (i * 7 + t) % 8;
        const std::string request = "GET " + std::to_string(k);
        if (auto r = memo.Find(terms, request, source, t0_)) {
          if (*r != results[size_t(k)]) ++wrong;
        } else {
          memo.Remember(terms, request, source, results[size_t(k)], t0_);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(memo.Totals().entries, 6u);
}

}  // namespace
