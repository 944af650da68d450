// The real service under a bounded loopback load of 64 clients: a mix of cache hits, misses,
// unknown files, refused and unknown commands and EXEC requests. Every reply is checked, then
// the log, the descriptors, the temporary files, the memory and index.dat; a second test kills
// the service in the middle of the load and starts it again.
// VT4_SOAK_SECONDS sets the length of the load (60 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tests/e2e/service_process.h"

using vt4::platform::FromUtf8;
using vt4::platform::ToUtf8;
using vt4::test::CServiceProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 64;
// However fast the machine, the run stops here; this keeps the log and the cache bounded.
constexpr uint64_t kMaxRequests = 600000;
constexpr int kHitTargets = 4;

double SoakSeconds() {
  const char* text = std::getenv("VT4_SOAK_SECONDS");
  double s = text ? std::atof(text) : 0;
  return s > 0 ? s : 60.0;
}

enum class Kind {
  kHit,
  kMiss,
  kUnknownFile,
  kNotAllowed,
  kNoCommand,
  kNamedMissing,
  kExecSmall,
  kExecLarge
};

struct KindInfo {
  Kind kind;
  const char* name;
  int32_t code;  // the reply every request of this kind must get
  int weight;    // share of the mix, in twentieths
};
const KindInfo kMix[] = {
    {Kind::kHit, "hit", 0, 8},
    {Kind::kMiss, "miss", 0, 3},
    {Kind::kUnknownFile, "unknown file", vt4::protocol::kRcSourceMissing, 2},
    {Kind::kNotAllowed, "not allowed", vt4::protocol::kRcNotAllowed, 2},
    {Kind::kNoCommand, "no cmd", vt4::protocol::kRcUnknownCommand, 1},
    {Kind::kNamedMissing, "unknown name", vt4::protocol::kRcNamedCommandMissing, 1},
    {Kind::kExecSmall, "exec jpeg bytes", 0, 2},
    {Kind::kExecLarge, "exec bmp bytes", 0, 1},  // past the receive reserve: spills to TempFiles
};

const KindInfo& KindOf(uint64_t seq) {
  int slot = static_cast<int>(seq % 20);
  for (const KindInfo& k : kMix) {
    if (slot < k.weight) return k;
    slot -= k.weight;
  }
  return kMix[0];
}

// A picture with fine detail, so that encoders cannot shrink it to nothing.
bool WriteNoisyPicture(const std::string& path, int width, int height) {
  vt4::imaging::CBaseImage image;
  if (image.CreateCanvas(width, height, 0xFF000000) != vt4::imaging::ImageStatus::Ok) return false;
  uint32_t seed = 7;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      image.Bitmap()->Set(
          x, y,
          vt4::imaging::Argb(255, (x + (seed >> 24)) & 255, (y * 3) & 255, (seed >> 16) & 255));
    }
  return image.SaveFile(FromUtf8(path), 85, false) == vt4::imaging::ImageStatus::Ok;
}

// "addr,code,source,command,hit,elapsed[,message]": code and hit.
bool ParseLogLine(const std::string& line, int* code, int* hit) {
  size_t a = line.find(',');
  if (a == std::string::npos) return false;
  *code = std::atoi(line.c_str() + a + 1);
  // The command may hold commas; hit and elapsed are the last numeric fields, the page capture
  // message (never sent here) aside.
  size_t e = line.rfind(',');
  if (e == std::string::npos || e == 0) return false;
  size_t d = line.rfind(',', e - 1);
  if (d == std::string::npos || d <= a) return false;
  *hit = std::atoi(line.c_str() + d + 1);
  return true;
}

struct IndexLine {
  std::string key, path;
  uint64_t size = 0;
};
std::vector<IndexLine> ReadIndex(const CServiceProcess& s) {
  std::string text = s.ReadFile("Cache/index.dat");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<IndexLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t a = line.find(','), b = line.rfind(',');
    IndexLine l;
    if (a != std::string::npos && b > a) {
      l.key = line.substr(0, a);
      l.path = line.substr(a + 1, b - a - 1);
      l.size = std::strtoull(line.c_str() + b + 1, nullptr, 10);
    } else {
      l.key = line;  // kept so that the check below reports it
    }
    lines.push_back(l);
  }
  return lines;
}

// Result files in the cache sub-folders (index.dat and its temporary name excluded).
std::set<std::string> CacheFiles(const CServiceProcess& s) {
  std::set<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(s.Path("Cache"), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (it->path().parent_path() == fs::path(s.Path("Cache"))) continue;
    files.insert(it->path().string());
  }
  return files;
}

// The index after a clean stop lists exactly the results on disk, each with its size.
void ExpectIndexMatchesDisk(const CServiceProcess& s) {
  std::vector<IndexLine> index = ReadIndex(s);
  std::set<std::string> listed;
  for (const IndexLine& l : index) {
    ASSERT_FALSE(l.path.empty()) << "malformed index line: " << l.key;
    EXPECT_TRUE(listed.insert(l.path).second) << "listed twice: " << l.path;
    std::error_code ec;
    uint64_t size = fs::file_size(l.path, ec);
    EXPECT_FALSE(ec) << "listed but missing: " << l.path;
    if (!ec) {
      EXPECT_EQ(size, l.size) << l.path;
    }
  }
  std::set<std::string> on_disk = CacheFiles(s);
  for (const std::string& f : on_disk)
    EXPECT_TRUE(listed.count(f)) << "cache file not in index.dat: " << f;
}

class SoakLoad {
 public:
  struct Sources {
    std::vector<std::string> hit_paths;       // pictures whose command hits
    std::vector<std::u16string> hit_results;  // the cached result of each
    std::string miss_path;
    std::string small_bytes, large_bytes;  // EXEC sources
  };

  // Sequence numbers, which make the miss commands, start at |first_seq|: loads on one
  // service need ranges of their own, or one load's misses would hit the other's results.
  SoakLoad(CServiceProcess& service, const Sources& sources, uint64_t first_seq)
      : service_(service), sources_(sources), first_(first_seq), next_(first_seq) {}

  // Runs the mix from 64 clients until |seconds| pass, |max_requests| are sent or Abort().
  void Run(double seconds, uint64_t max_requests) {
    const auto stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&] {
        while (!abort_ && Clock::now() < stop_at) {
          const uint64_t seq = next_.fetch_add(1);
          if (seq - first_ >= max_requests) break;
          One(seq);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  void Abort() { abort_ = true; }
  // Requests sent and answered as they should be, by reply code; hits among them.
  std::map<int32_t, uint64_t> Answered() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answered_;
  }
  uint64_t Hits() const { return hits_; }
  uint64_t Sent() const { return sent_; }
  uint64_t Failures() const { return failures_; }
  std::string FailureText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return failure_text_;
  }
  // Reply codes of requests that failed in transport after Abort (a killed service).
  uint64_t Cut() const { return cut_; }

 private:
  void Fail(uint64_t seq, const KindInfo& k, const std::string& what) {
    ++failures_;
    std::lock_guard<std::mutex> hold(lock_);
    if (failure_text_.size() < 4000)
      failure_text_ += "request " + std::to_string(seq) + " (" + k.name + "): " + what + "\n";
  }

  void One(uint64_t seq) {
    const KindInfo& k = KindOf(seq);
    const std::string n = std::to_string(seq);
    int32_t code = -1;
    std::u16string text;
    std::string bytes;
    vt4::protocol::ExecReply body;
    const size_t target = seq / 20 % kHitTargets;
    switch (k.kind) {
      case Kind::kHit:
        code = service_.Get(FromUtf8(sources_.hit_paths[target]), u"cmd=thumb&w=64", u"", &text);
        break;
      case Kind::kMiss:
        code = service_.Get(FromUtf8(sources_.miss_path), FromUtf8("cmd=thumb&w=48&n=" + n), u"",
                            &text);
        break;
      case Kind::kUnknownFile:
        code = service_.Get(FromUtf8(service_.Path("missing/" + n + ".jpg")), u"cmd=thumb&w=64",
                            u"", &text);
        break;
      case Kind::kNotAllowed:
        code = service_.Get(FromUtf8(sources_.miss_path), FromUtf8("cmd=crop&w=10&h=10&n=" + n),
                            u"", &text);
        break;
      case Kind::kNoCommand:
        code = service_.Get(FromUtf8(sources_.miss_path), FromUtf8("w=10&n=" + n), u"", &text);
        break;
      case Kind::kNamedMissing:  // allowed, neither built in nor a named command file
        code = service_.Get(FromUtf8(sources_.miss_path), FromUtf8("cmd=bogus&n=" + n), u"", &text);
        break;
      case Kind::kExecSmall:
      case Kind::kExecLarge:
        code =
            service_.Exec(vt4::protocol::kSourceImageBytes,
                          k.kind == Kind::kExecSmall ? sources_.small_bytes : sources_.large_bytes,
                          u"cmd=resize&w=40&h=30\ncmd=encode&format=png", &body, &bytes);
        break;
    }
    if (abort_ && code >= 1000) {  // transport failure once the service is gone
      ++cut_;
      return;
    }
    ++sent_;
    if (code != k.code)
      return Fail(seq, k, "code " + std::to_string(code) + ", expected " + std::to_string(k.code));
    if (k.kind == Kind::kHit) {
      if (text != sources_.hit_results[target]) return Fail(seq, k, "hit answered " + ToUtf8(text));
      ++hits_;
    }
    if (k.kind == Kind::kMiss) {
      std::string path = ToUtf8(text);
      if (path.rfind(service_.Path("Cache/cache"), 0) != 0 || !fs::exists(path))
        return Fail(seq, k, "miss answered " + path);
    }
    if (k.kind == Kind::kHit && !fs::exists(ToUtf8(text))) return Fail(seq, k, "hit result gone");
    if (k.kind == Kind::kExecSmall || k.kind == Kind::kExecLarge) {
      if (body.body_type != vt4::protocol::kBodyBinary || bytes.rfind("\x89PNG\r\n\x1a\n", 0) != 0)
        return Fail(seq, k,
                    "exec body type " + std::to_string(body.body_type) + ", " +
                        std::to_string(bytes.size()) + " bytes");
    }
    std::lock_guard<std::mutex> hold(lock_);
    ++answered_[code];
  }

  CServiceProcess& service_;
  const Sources& sources_;
  const uint64_t first_;
  std::atomic<uint64_t> next_, sent_{0}, hits_{0}, failures_{0}, cut_{0};
  std::atomic<bool> abort_{false};
  mutable std::mutex lock_;
  std::map<int32_t, uint64_t> answered_;
  std::string failure_text_;
};

class Soak : public ::testing::Test {
 protected:
  // RequestLogging is on, as in production; the maintenance minute is shortened so that cache
  // eviction and idle closing run during the load.
  void Boot() {
    setenv("VINTOR4_MAINTENANCE_MS", "1000", 1);
    service_ = std::make_unique<CServiceProcess>(
        "RequestLogging=true\r\nMaxCacheSize=8\r\n"
        "[ImageProcessing]\r\nAvailableCommands=thumb,resize,bogus\r\n");
    for (int i = 0; i < kHitTargets; ++i) {
      sources_.hit_paths.push_back(service_->Path("pictures/hit" + std::to_string(i) + ".jpg"));
      ASSERT_TRUE(vt4::test::WritePicture(sources_.hit_paths.back(), 200 + 10 * i, 150));
    }
    sources_.miss_path = service_->Path("pictures/miss.jpg");
    ASSERT_TRUE(WriteNoisyPicture(sources_.miss_path, 320, 240));
    ASSERT_TRUE(WriteNoisyPicture(service_->Path("exec.jpg"), 160, 120));
    ASSERT_TRUE(WriteNoisyPicture(service_->Path("exec.bmp"), 400, 300));
    sources_.small_bytes = service_->ReadFile("exec.jpg");
    sources_.large_bytes = service_->ReadFile("exec.bmp");
    ASSERT_GT(sources_.large_bytes.size(), 300000u);
    ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  }

  // The first GET of each hit target makes its result (a miss); the load then only hits it.
  void PrimeHits() {
    sources_.hit_results.clear();
    for (const std::string& p : sources_.hit_paths) {
      std::u16string text;
      ASSERT_EQ(service_->Get(FromUtf8(p), u"cmd=thumb&w=64", u"", &text), 0);
      sources_.hit_results.push_back(text);
    }
  }

  // Waits (bounded) until the service holds no more descriptors than |limit|: the last
  // connections close a moment after their replies.
  int SettledDescriptors(int limit) {
    int count = service_->DescriptorCount();
    for (int i = 0; i < 200 && count > limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      count = service_->DescriptorCount();
    }
    return count;
  }

  std::unique_ptr<CServiceProcess> service_;
  SoakLoad::Sources sources_;
};

TEST_F(Soak, EveryRequestAnsweredLoggedAndNothingGrows) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(PrimeHits());
  const double seconds = SoakSeconds();

  // Warm-up: the same mix, so that thread arenas, buffers and the index reach working size.
  SoakLoad warm(*service_, sources_, 0);
  warm.Run(std::min(5.0, seconds / 6), kMaxRequests / 10);
  ASSERT_EQ(warm.Failures(), 0u) << warm.FailureText();
  const int fd_before = SettledDescriptors(0);
  const size_t temp_before = service_->FileCount("TempFiles");
  const long rss_before = service_->StatusKb("VmRSS");

  SoakLoad load(*service_, sources_, kMaxRequests);
  const auto t0 = Clock::now();
  load.Run(seconds, kMaxRequests);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(load.Failures(), 0u) << load.FailureText();

  const int fd_after = SettledDescriptors(fd_before);
  const size_t temp_after = service_->FileCount("TempFiles");
  const long rss_after = service_->StatusKb("VmRSS");
  const long hwm = service_->StatusKb("VmHWM");
  std::printf(
      "soak: %llu requests in %.1f s (%.0f/s), %llu hits; descriptors %d -> %d, TempFiles %zu -> "
      "%zu, "
      "VmRSS %ld -> %ld kB, VmHWM %ld kB\n",
      static_cast<unsigned long long>(load.Sent()), took, load.Sent() / took,
      static_cast<unsigned long long>(load.Hits()), fd_before, fd_after, temp_before, temp_after,
      rss_before, rss_after, hwm);
  EXPECT_LE(fd_after, fd_before) << "descriptors left open";
  EXPECT_LE(temp_after, temp_before) << "spill files left in TempFiles";
  // Allocator caches may keep some freed memory; growth beyond this is held memory.
  EXPECT_LE(rss_after, rss_before + std::max(65536L, rss_before / 2)) << "resident memory grew";

  ASSERT_EQ(service_->Stop(), 0);

  // One request line per request, with the code each reply had and a hit for every hit.
  std::map<int32_t, uint64_t> expected_codes = load.Answered();
  for (const auto& [code, count] : warm.Answered()) expected_codes[code] += count;
  expected_codes[0] += kHitTargets;  // the priming requests
  const uint64_t expected_hits = load.Hits() + warm.Hits();
  std::map<int32_t, uint64_t> logged_codes;
  uint64_t logged_hits = 0, lines = 0, malformed = 0;
  for (const std::string& line : service_->RequestLines()) {
    int code, hit;
    ++lines;
    if (!ParseLogLine(line, &code, &hit)) {
      ++malformed;
      continue;
    }
    ++logged_codes[code];
    logged_hits += hit == 1;
  }
  EXPECT_EQ(malformed, 0u);
  EXPECT_EQ(lines, load.Sent() + warm.Sent() + kHitTargets);
  EXPECT_EQ(logged_codes, expected_codes);
  EXPECT_EQ(logged_hits, expected_hits);

  ASSERT_NO_FATAL_FAILURE(ExpectIndexMatchesDisk(*service_));
  // Every hit target is still cached: hits were the most recently used entries.
  std::set<std::string> listed;
  for (const IndexLine& l : ReadIndex(*service_)) listed.insert(l.path);
  for (const std::u16string& r : sources_.hit_results)
    EXPECT_TRUE(listed.count(ToUtf8(r))) << ToUtf8(r);
}

TEST_F(Soak, KilledUnderLoadRestartsWithTheIndexOfTheLastCleanStop) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(PrimeHits());
  ASSERT_EQ(service_->Stop(), 0);
  const std::vector<IndexLine> saved = ReadIndex(*service_);
  ASSERT_EQ(saved.size(), static_cast<size_t>(kHitTargets));
  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");

  SoakLoad load(*service_, sources_, 0);
  const double seconds = SoakSeconds();
  std::thread killer([&] {
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::min(10.0, std::max(1.0, seconds / 6))));
    load.Abort();
    service_->Kill();
  });
  load.Run(seconds, kMaxRequests);
  killer.join();
  EXPECT_EQ(load.Failures(), 0u) << load.FailureText();
  EXPECT_GT(load.Sent(), 0u);
  ASSERT_FALSE(service_->Running());
  // The index is written whole (at a clean stop or a maintenance period), never cut by the kill:
  // it still lists every result the clean stop listed.
  {
    std::set<std::string> after_kill;
    for (const IndexLine& l : ReadIndex(*service_)) after_kill.insert(l.path);
    for (const IndexLine& l : saved) EXPECT_TRUE(after_kill.count(l.path)) << l.path;
  }

  ASSERT_TRUE(service_->Start()) << service_->ReadFile("console.log");
  const size_t lines_before = service_->RequestLines().size();
  for (size_t i = 0; i < sources_.hit_paths.size(); ++i) {
    std::u16string text;
    ASSERT_EQ(service_->Get(FromUtf8(sources_.hit_paths[i]), u"cmd=thumb&w=64", u"", &text), 0);
    EXPECT_EQ(text, sources_.hit_results[i]);
    EXPECT_TRUE(fs::exists(ToUtf8(text)));
  }
  std::vector<std::string> lines = service_->RequestLines();
  ASSERT_EQ(lines.size(), lines_before + sources_.hit_paths.size());
  for (size_t i = lines_before; i < lines.size(); ++i) {
    int code = -1, hit = -1;
    ASSERT_TRUE(ParseLogLine(lines[i], &code, &hit)) << lines[i];
    EXPECT_EQ(code, 0);
    EXPECT_EQ(hit, 1) << lines[i];
  }
  // New work is served as before.
  std::u16string made;
  ASSERT_EQ(service_->Get(FromUtf8(sources_.miss_path), u"cmd=thumb&w=50&after=kill", u"", &made),
            0);
  EXPECT_TRUE(fs::exists(ToUtf8(made)));
  vt4::protocol::ExecReply body;
  std::string png;
  ASSERT_EQ(service_->Exec(vt4::protocol::kSourceImageBytes, sources_.large_bytes,
                           u"cmd=resize&w=40&h=30\ncmd=encode&format=png", &body, &png),
            0);
  EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u);

  ASSERT_EQ(service_->Stop(), 0);
  // Results made after the last index save are removed at the restart: nothing is left on disk
  // that the index does not list.
  std::set<std::string> listed;
  const std::vector<IndexLine> index = ReadIndex(*service_);
  const std::set<std::string> on_disk = CacheFiles(*service_);
  std::printf(
      "kill: %llu requests answered before the kill, %llu cut; after restart index.dat lists %zu, "
      "%zu result files on disk\n",
      static_cast<unsigned long long>(load.Sent()), static_cast<unsigned long long>(load.Cut()),
      index.size(), on_disk.size());
  for (const IndexLine& l : index) {
    listed.insert(l.path);
    EXPECT_TRUE(fs::exists(l.path)) << l.path;
  }
  for (const std::u16string& r : sources_.hit_results) EXPECT_TRUE(listed.count(ToUtf8(r)));
  EXPECT_TRUE(listed.count(ToUtf8(made)));
  for (const std::string& f : on_disk) EXPECT_TRUE(listed.count(f)) << "unlisted: " << f;
}

}  // namespace
