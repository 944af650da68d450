// The result cache: keys, result paths, the index with its hits and eviction, and index.dat
// across restarts, including a save that fails and files that were tampered with.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_key.h"
#include "cache/failure_log.h"
#include "cache/index_file.h"
#include "cache/result_cache.h"
#include "platform/file_time.h"
#include "platform/text.h"
#include "config/config.h"
#include "config/daily_log.h"
#include "tests/common/temp_folder.h"

using vt4::cache::CResultCache;
using vt4::config::CDailyLog;
using vt4::config::CServiceConfig;

using vt4::platform::U16;
namespace fs = std::filesystem;

namespace {

// Held as int64_t so that products such as 4 * kMiB are 64-bit and go into the int64_t size lists
// and the TotalBytes() comparisons without narrowing.
constexpr int64_t kMiB = 1 << 20;

// For the plain TEST at the end, which has no fixture and so cannot reach ReadAll(). A file that
// cannot be opened gives an empty string, so callers see a failed text comparison and not an error
// of its own.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test calls Start() itself, because the ini text is what differs between them; until then
// config_ and cache_ are null. The cache under test runs on a hand-set clock and on real files in
// a temporary folder.
class CacheTest : public ::testing::Test {
 protected:
  // An empty home_ would turn every path below into one at the file system root, such as
  // /vintor4.ini.
  void SetUp() override { ASSERT_FALSE(home_.empty()); }

  // A configuration over home_ whose first read sees |ini|.
  void Start(const std::string& ini = "") {
    // The stream is a temporary, destroyed at the end of this statement, so the text is on disk
    // before Load() reads it.
    std::ofstream(home_ + "/vintor4.ini", std::ios::binary | std::ios::trunc) << ini;
    config_ = std::make_unique<CServiceConfig>();
    ASSERT_TRUE(config_->Load(home_));
    // The cache is given the configuration by reference and the log by pointer, so both must be in
    // place first. No index is loaded here: a second Start() in one test gives an empty cache over
    // the same folders.
    cache_ = std::make_unique<CResultCache>(*config_, &config_->Log());
    // Last-access times come from now_, so a test fixes the age order of entries by setting now_
    // before each store or lookup.
    cache_->SetClockForTesting([this] { return now_; });
  }
  // Stop and start again over the same folders, as the service does.
  void Restart() {
    // index.dat is all that carries entries over, so the save has to come before the old cache is
    // dropped.
    ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
    cache_.reset();
    cache_ = std::make_unique<CResultCache>(*config_, &config_->Log());
    // Set before LoadIndex(), which stamps the entries it reads with the current time; with the
    // real clock they would look far newer than anything stored at a small now_ afterwards.
    cache_->SetClockForTesting([this] { return now_; });
    cache_->LoadIndex(config_->CacheFolder());
  }
  // A result file of |size| bytes (sparse) at a fresh result path, stored under |key|.
  std::u16string StoreSized(const std::string& key, int64_t size) {
    // NewResultPath() only picks a name. The file has to be made before Store(), which refuses a
    // path with no file behind it.
    std::u16string path = cache_->NewResultPath(u"/src/a.jpg", true);
    MakeFile(vt4::platform::ToUtf8(path), size);
    EXPECT_TRUE(cache_->Store(key, path));
    return path;
  }
  // ftruncate() on an empty file sets the length without writing data, so results of several GiB
  // cost almost no disk space or time.
  static void MakeFile(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this function only; the calling test goes on, with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string IndexPath() const { return config_->CacheFolder() + "/index.dat"; }
  // The content is the same single byte every time, so two calls for one name differ in the
  // modification time alone. That lets a test change the time part of a key and nothing else.
  std::string Source(const std::string& name, time_t mtime = 1700000000) {
    std::string path = home_ + "/" + name;
    std::ofstream(path) << "x";
    // The first element is the access time, the second the modification time. They are set after
    // the write above has been closed, since writing would move the modification time again.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  vt4::test::TempFolder temp_;  // outlives the configuration and the cache that write into it
  // Initialised from temp_, so it must stay declared after it.
  std::string home_ = temp_.path();
  int64_t now_ = 1000;
  // Declared before cache_ because members are destroyed in reverse order: the cache goes first,
  // while the configuration and log it refers to still exist.
  std::unique_ptr<CServiceConfig> config_;
  std::unique_ptr<CResultCache> cache_;
};

// The accented letter is one UTF-16 unit and the last text is a surrogate pair of two units, so
// these cases fail if the digest is taken over UTF-8 bytes or over whole code points. A 16-byte
// digest always gives 24 base64 characters.
TEST(CacheKey, DigestsAreMd5OfUtf16LeInBase64) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {u"a", "QUThlfRt54o2I9pzZNBPEQ=="},
      {u"/srv/pictures/a.jpg", "bg/lhhUS+Fv5jkmrJyOfXg=="},
      {u"cmd=thumb&w=120", "MRgypCRG6uNDQj4Zfvo+qw=="},
      {u"caf\u00e9", "5nYfjvrTxExswPqwApdX+Q=="},
      {u"\U0001F600", "cTtDH1yqDRQr6hV5icloUg=="},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(vt4::cache::DigestText(text), digest);
}

// A key is the file time in decimal followed by three digests, for the path and the two command
// texts, joined by colons.
TEST(CacheKey, KeyText) {
  EXPECT_EQ(
      vt4::cache::KeyText(133000000000000000ull, u"/srv/pictures/a.jpg", u"", u"cmd=thumb&w=120"),
      "133000000000000000:bg/lhhUS+Fv5jkmrJyOfXg==:1B2M2Y8AsgTpgAmY7PhCfg==:"
      "MRgypCRG6uNDQj4Zfvo+qw==");
  // Digests have a fixed length, so the 5000-character path adds no more than a short one would.
  // The longest key is 20 digits for UINT64_MAX plus three times a colon and 24 characters: 20 +
  // 75 = 95.
  std::string longest = vt4::cache::KeyText(UINT64_MAX, std::u16string(5000, u'p'), u"d", u"r");
  EXPECT_EQ(longest.size(), vt4::cache::kMaxKeyLength);
  EXPECT_EQ(longest.size(), 95u);
  EXPECT_EQ(vt4::cache::KeyText(0, u"", u"", u"").substr(0, 2), "0:");
}

// The time part is read from the source file itself, which is why MakeKey() can fail and returns
// an optional.
TEST_F(CacheTest, MakeKeyFollowsFileTimeAndTexts) {
  Start();
  std::string src = Source("a.jpg", 1700000000);
  std::u16string s = U16(src);
  auto key = CResultCache::MakeKey(s, u"", u"cmd=thumb");
  ASSERT_TRUE(key.has_value());
  const std::string expected_time =
      std::to_string(vt4::platform::FileTimeFromTimespec(timespec{1700000000, 0}));
  EXPECT_EQ(key->substr(0, key->find(':')), expected_time);
  EXPECT_EQ(*key, vt4::cache::KeyText(vt4::platform::FileTimeFromTimespec(timespec{1700000000, 0}),
                                      s, u"", u"cmd=thumb"));
  // Stable for the same inputs.
  EXPECT_EQ(CResultCache::MakeKey(s, u"", u"cmd=thumb"), key);
  // Any difference makes another key: the command texts, the path text (same file), the time.
  std::set<std::string> keys{*key};
  // The same text moved from one command argument to the other. The digests have fixed places in
  // the key, so the swap shows.
  keys.insert(*CResultCache::MakeKey(s, u"cmd=thumb", u""));
  keys.insert(*CResultCache::MakeKey(s, u"", u"cmd=thumb&w=1"));
  // The doubled slash names the same file, but the path is digested as written, without being
  // normalised, so the key differs.
  keys.insert(*CResultCache::MakeKey(U16(home_ + "//a.jpg"), u"", u"cmd=thumb"));
  // Rewrites the same file with a modification time one second later; the path and the command
  // texts stay as they were.
  Source("a.jpg", 1700000001);
  keys.insert(*CResultCache::MakeKey(s, u"", u"cmd=thumb"));
  // The first key and the four variants are all distinct; any two that matched would make the set
  // smaller.
  EXPECT_EQ(keys.size(), 5u);
  // A source that is not there has no file time, hence no key.
  EXPECT_FALSE(CResultCache::MakeKey(U16(home_ + "/missing.jpg"), u"", u"").has_value());
}

// Each source type is mapped to a format other than its own, so a result that merely kept the
// source extension would fail.
TEST_F(CacheTest, TargetFormatByExtension) {
  Start(
      "[ImageProcessing]\r\nImageDefaultTarget=png\r\nImageJpegTarget=gif\r\n"
      "ImagePngTarget=bmp\r\nImageBmpTarget=tif\r\nImageGifTarget=jpg\r\nImageTifTarget=bmp\r\n");
  // Only the last extension counts, in any letter case: a.jpg.webp is a webp and takes the
  // default, a.webp.jpg is a jpg. A dot in a folder name (/p.jpg/file), a bare trailing dot and an
  // extension with no setting of its own all take the default too.
  const std::pair<const char*, const char*> cases[] = {
      {"/p/photo.JPEG", "gif"}, {"/p/a.jpg", "gif"},      {"/p/a.Jpg", "gif"},
      {"/p/a.png", "bmp"},      {"/p/a.bmp", "tif"},      {"/p/a.gif", "jpg"},
      {"/p/a.tif", "bmp"},      {"/p/a.TIFF", "bmp"},     {"/p/noext", "png"},
      {"/p/a.webp", "png"},     {"/p/a.", "png"},         {"/p.jpg/file", "png"},
      {"/p/a.jpg.webp", "png"}, {"/p/a.webp.jpg", "gif"},
  };
  // The result name does not contain the source name: it is lower-case hex in groups of 8-4-4-4-12
  // and then the target format, which group 1 captures.
  const std::regex name("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.([a-z]+)");
  for (const auto& [source, format] : cases) {
    std::string path = vt4::platform::ToUtf8(cache_->NewResultPath(U16(source), true));
    std::smatch m;
    // Kept in a named string because the smatch holds iterators into it; they would dangle with a
    // temporary.
    std::string file = fs::path(path).filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name)) << path;
    EXPECT_EQ(m[1].str(), format) << source;
  }
}

// Nine paths over the default eight sub-folders: the ninth wraps round to cache0000.
TEST_F(CacheTest, ResultsGoToSubFoldersInTurn) {
  Start();
  std::vector<std::string> folders;
  std::set<std::string> names;
  for (int i = 0; i < 9; ++i) {
    fs::path p = vt4::platform::ToUtf8(cache_->NewResultPath(u"/p/a.jpg", true));
    folders.push_back(p.parent_path().filename().string());
    EXPECT_EQ(p.parent_path().parent_path().string(), config_->CacheFolder());
    // The folder is ready when the path is handed out, so a caller can open the file at once. The
    // file itself is left for the caller to make.
    EXPECT_TRUE(fs::is_directory(p.parent_path())) << p;
    EXPECT_FALSE(fs::exists(p));
    names.insert(p.filename().string());
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"cache0000", "cache0001", "cache0002", "cache0003",
                                               "cache0004", "cache0005", "cache0006", "cache0007",
                                               "cache0000"}));
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(CacheTest, SubFolderCountFromSettings) {
  // With three folders the turn runs 0, 1, 2 and the fourth path is back at 0.
  Start("[Server]\r\nCacheSubFolders=3\r\n");
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i)
    folders.push_back(fs::path(vt4::platform::ToUtf8(cache_->NewResultPath(u"a.png", true)))
                          .parent_path()
                          .filename());
  EXPECT_EQ(folders,
            (std::vector<std::string>{"cache0000", "cache0001", "cache0002", "cache0000"}));
}

// With a count of 0 there is no folder to take a turn, and the result's direct parent is the cache
// folder.
TEST_F(CacheTest, NoSubFoldersMeansTheCacheFolderItself) {
  Start("[Server]\r\nCacheSubFolders=0\r\n");
  fs::path p = vt4::platform::ToUtf8(cache_->NewResultPath(u"a.png", true));
  EXPECT_EQ(p.parent_path().string(), config_->CacheFolder());
}

TEST_F(CacheTest, CacheOffUsesNoCacheFolderAndDoesNotTurnSubFolders) {
  Start();
  fs::path off = vt4::platform::ToUtf8(cache_->NewResultPath(u"a.gif", false));
  EXPECT_EQ(off.parent_path().string(), config_->NoCacheFolder());
  // The target format is chosen as for a cached result; only the folder differs.
  EXPECT_EQ(off.extension(), ".jpg");
  fs::path on = vt4::platform::ToUtf8(cache_->NewResultPath(u"a.gif", true));
  // The first cached path still gets cache0000, so the uncached call before it did not use up a
  // turn.
  EXPECT_EQ(on.parent_path().filename(), "cache0000");
  // Handing out paths enters nothing in the index; only Store() does.
  EXPECT_EQ(cache_->EntryCount(), 0u);
}

TEST_F(CacheTest, StoreAndLookup) {
  Start();
  std::u16string a = StoreSized("k1", 1234);
  EXPECT_EQ(cache_->Lookup("k1"), a);
  EXPECT_FALSE(cache_->Lookup("k2").has_value());
  // Keys match as a whole: neither a prefix nor a trailing space finds k1.
  EXPECT_FALSE(cache_->Lookup("k").has_value());
  EXPECT_FALSE(cache_->Lookup("k1 ").has_value());
  // The first stored result for a key stays.
  std::u16string second = cache_->NewResultPath(u"a.jpg", true);
  // The second file is really made, so that the refusal below can only come from the key being
  // taken.
  MakeFile(vt4::platform::ToUtf8(second), 10);
  EXPECT_FALSE(cache_->Store("k1", second));
  EXPECT_EQ(cache_->Lookup("k1"), a);
  // The refused file is not counted: 1234 and not 1244.
  EXPECT_EQ(cache_->TotalBytes(), 1234);
  // Only result files of this cache are entered: not a missing one, not one elsewhere.
  MakeFile(home_ + "/elsewhere.jpg", 5);
  EXPECT_FALSE(cache_->Store("k2", cache_->NewResultPath(u"a.jpg", true)));
  EXPECT_FALSE(cache_->Store("k3", U16(home_ + "/elsewhere.jpg")));
  // As text this path starts with the cache folder, but the two .. steps lead out of it, so a
  // plain prefix check would let it in.
  EXPECT_FALSE(cache_->Store("k4", U16(config_->CacheFolder() + "/cache0000/../../elsewhere.jpg")));
  EXPECT_EQ(cache_->EntryCount(), 1u);
  // A hit whose file has gone is dropped and answers as a miss.
  fs::remove(vt4::platform::ToUtf8(a));
  // The lookup checks the disk as well as the index. The entry and its bytes go together, which
  // keeps TotalBytes() equal to the sum of the entries.
  EXPECT_FALSE(cache_->Lookup("k1").has_value());
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_EQ(cache_->TotalBytes(), 0);
}

// Sizes are kept in 32 bits, as in an index record. 2^32 + 5 bytes is therefore counted as 5.
TEST_F(CacheTest, StoreKeepsTheLow32BitsOfTheSize) {
  Start();
  std::u16string path = cache_->NewResultPath(u"a.jpg", true);
  MakeFile(vt4::platform::ToUtf8(path), (int64_t{1} << 32) + 5);
  EXPECT_TRUE(cache_->Store("big", path));
  EXPECT_EQ(cache_->TotalBytes(), 5);
}

struct EvictCase {
  const char* name;
  int max_cache_size;          // the setting, megabytes
  std::vector<int64_t> sizes;  // bytes, oldest first
  size_t removed;              // how many of the oldest go
};

// Joins the fixture with the parameter, so each case runs over its own temporary folder and cache.
class CacheEvict : public CacheTest, public ::testing::WithParamInterface<EvictCase> {};

// The stop rule: the excess is the total less the limit, and the oldest entries go while the bytes
// removed stay below it. The entry that would make them reach the excess is kept, so the total may
// still be over the limit afterwards.
TEST_P(CacheEvict, RemovesOldestByTheStopRule) {
  const EvictCase& c = GetParam();
  Start("[Server]\r\nMaxCacheSize=" + std::to_string(c.max_cache_size) + "\r\n");
  std::vector<std::u16string> paths;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    // Every store gets its own second, so index i is also the age order.
    now_ = 1000 + static_cast<int64_t>(i);
    // Keys are numbered backwards, so the oldest entry has the highest number. An eviction that
    // went by key order instead of age would remove the wrong ones.
    paths.push_back(StoreSized("key" + std::to_string(c.sizes.size() - i), c.sizes[i]));
  }
  int64_t total = 0;
  for (int64_t s : c.sizes) total += s;
  now_ = 5000;
  // A store well past the limit evicts by itself, so part of the work may be done already. In
  // many_small the sixth store makes 6 MiB, 2 over, and one entry goes; the same happens at each
  // later store, five in all. This call then finds 5 MiB, 1 over, and takes nothing, as the next
  // entry would reach it.
  cache_->Evict();
  int64_t kept = 0;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    bool gone = i < c.removed;
    std::string key = "key" + std::to_string(c.sizes.size() - i);
    EXPECT_EQ(cache_->Lookup(key).has_value(), !gone) << c.name << " entry " << i;
    // The result file must go with its entry, and a kept entry must keep its file.
    EXPECT_EQ(fs::exists(vt4::platform::ToUtf8(paths[i])), !gone) << c.name << " file " << i;
    if (!gone) kept += c.sizes[i];
  }
  EXPECT_EQ(cache_->TotalBytes(), kept) << c.name;
  EXPECT_EQ(cache_->EntryCount(), c.sizes.size() - c.removed) << c.name;
}

// In many_small, 10 MiB is 6 over: five go and the sixth would reach 6. In
// one_byte_over_big_oldest the excess is one byte, which any entry reaches, so nothing goes. The
// names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheEvict,
    ::testing::Values(
        // 1 gives the 4 MiB floor: 14 MiB is 10 over; 4 + 4 < 10, the third would reach it.
        EvictCase{"floor", 1, {4 * kMiB, 4 * kMiB, 4 * kMiB, 2 * kMiB}, 2},
        EvictCase{"zero_is_floor", 0, {4 * kMiB, 4 * kMiB, 4 * kMiB, 2 * kMiB}, 2},
        // 5 gives 5 MiB: 7 MiB is 2 over; the first 1 MiB goes, the second would reach 2.
        EvictCase{"five", 5, {kMiB, kMiB, kMiB, 4 * kMiB}, 1},
        EvictCase{"exactly_at_limit", 5, {3 * kMiB, 2 * kMiB}, 0},
        EvictCase{"below_limit", 5, {kMiB}, 0},
        EvictCase{"one_byte_over_big_oldest", 5, {3 * kMiB, 2 * kMiB + 1}, 0},
        EvictCase{"many_small", 4, std::vector<int64_t>(10, kMiB), 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, HitMakesEntryRecent) {
  // The limit is high while the entries are stored, so that no store evicts before the hit has
  // happened.
  Start("[Server]\r\nMaxCacheSize=64\r\n");
  now_ = 100;
  std::u16string a = StoreSized("a", 2 * kMiB);
  now_ = 101;
  std::u16string b = StoreSized("b", 2 * kMiB);
  now_ = 102;
  std::u16string c = StoreSized("c", 2 * kMiB);
  now_ = 103;
  std::u16string d = StoreSized("d", 2 * kMiB);
  now_ = 104;
  // The hit at 104 makes a the most recent, which leaves b, from 101, as the oldest.
  EXPECT_TRUE(cache_->Lookup("a").has_value());
  // 8 MiB, 4 over: b goes (2 < 4), c would reach it and stays.
  config_->ReadIniText("[Server]\r\nMaxCacheSize=4\r\n", false);
  cache_->Evict();
  EXPECT_TRUE(cache_->Lookup("a").has_value());
  EXPECT_FALSE(cache_->Lookup("b").has_value());
  EXPECT_TRUE(cache_->Lookup("c").has_value());
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(b)));
}

// The limit is taken from the configuration at each eviction, not copied when the cache is built,
// so a re-read ini applies to a running cache.
TEST_F(CacheTest, EvictionFollowsTheLimitAsReRead) {
  Start("[Server]\r\nMaxCacheSize=64\r\n");
  for (int i = 0; i < 6; ++i) {
    now_ = i;
    StoreSized("k" + std::to_string(i), 2 * kMiB);
  }
  // 12 MiB is far below 64, so this call must change nothing.
  cache_->Evict();
  EXPECT_EQ(cache_->EntryCount(), 6u);
  config_->ReadIniText("[Server]\r\nMaxCacheSize=4\r\n", false);
  cache_->Evict();  // 12 MiB, 8 over: three go, the fourth would reach it
  EXPECT_EQ(cache_->EntryCount(), 3u);
  EXPECT_FALSE(cache_->Lookup("k2").has_value());
  EXPECT_TRUE(cache_->Lookup("k3").has_value());
}

TEST_F(CacheTest, RestartKeepsEveryEntry) {
  Start();
  std::vector<std::pair<std::string, std::u16string>> stored;
  for (int i = 0; i < 20; ++i) {
    // Real keys are used here because they go through the comma-separated index: digits, colons
    // and base64 characters contain no comma.
    std::string key = *CResultCache::MakeKey(U16(Source("s" + std::to_string(i) + ".png")), u"",
                                             U16("cmd=thumb&w=" + std::to_string(i)));
    now_ = 100 + i;
    stored.emplace_back(key, StoreSized(key, 1000 + i));
  }
  int64_t total = cache_->TotalBytes();
  now_ = 7777;
  Restart();
  EXPECT_EQ(cache_->EntryCount(), stored.size());
  EXPECT_EQ(cache_->TotalBytes(), total);
  for (const auto& [key, path] : stored) EXPECT_EQ(cache_->Lookup(key), path);
  // And again, after the hits.
  Restart();
  // By now the files have been through two starts, each of which deletes results the index does
  // not list. A listed file that was lost on the way would show here.
  EXPECT_EQ(cache_->EntryCount(), stored.size());
  for (const auto& [key, path] : stored) EXPECT_TRUE(fs::exists(vt4::platform::ToUtf8(path)));
}

TEST_F(CacheTest, RestartGivesEveryEntryTheSameLastAccess) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  // k3 is the oldest before the restart.
  for (int i = 0; i < 4; ++i) {
    // The clock runs backwards: k0 is stored at 100 and k3 at 97. The 4 MiB total is exactly the
    // limit, so nothing is evicted yet.
    now_ = 100 - i;
    StoreSized("k" + std::to_string(i), kMiB);
  }
  now_ = 200;
  // An index line holds a key, a path and a size but no time, so the old order is lost and all
  // four entries count as last used at 200.
  Restart();
  now_ = 201;
  // One hit after the restart is enough to make k3 newer than the other three.
  EXPECT_TRUE(cache_->Lookup("k3").has_value());
  now_ = 202;
  // This store is past the margin and evicts by itself: the 3 MiB of k0 to k2 stay below the
  // excess of 4. The Evict() below then finds 5 MiB, 1 over, and leaves k3, which would reach it.
  StoreSized("new", 4 * kMiB);
  // 8 MiB, 4 over: the three entries last used at the restart go; k3 would reach the excess.
  cache_->Evict();
  EXPECT_EQ(cache_->EntryCount(), 2u);
  EXPECT_TRUE(cache_->Lookup("k3").has_value());
  EXPECT_TRUE(cache_->Lookup("new").has_value());
}

TEST_F(CacheTest, IndexFileFormat) {
  Start();
  std::u16string pa = StoreSized("b:key", 10);
  // Stored second but with the lower key, which shows that lines are sorted by key. The size is
  // above INT32_MAX, so a signed 32-bit field would print it as a negative number.
  std::u16string pb = StoreSized("a:key", 4000000000u);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  // The file starts with the UTF-8 byte order mark, and its lines end in CR LF.
  std::string expected = "\xEF\xBB\xBF";
  expected += "a:key," + vt4::platform::ToUtf8(pb) + ",4000000000\r\n";
  expected += "b:key," + vt4::platform::ToUtf8(pa) + ",10\r\n";
  EXPECT_EQ(ReadAll(IndexPath()), expected);
  // The index is written under a temporary name first; after a successful save nothing of that
  // remains.
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));
  // An empty index is the mark alone.
  Start();
  // The new cache has loaded nothing, so this save replaces the two lines above with an empty
  // index.
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  EXPECT_EQ(ReadAll(IndexPath()), "\xEF\xBB\xBF");
}

TEST_F(CacheTest, MissingIndexRemovesOnlyResultFiles) {
  Start();
  std::vector<std::u16string> paths;
  // Nine results reach all eight sub-folders, so each of them has something to clean up.
  for (int i = 0; i < 9; ++i) paths.push_back(StoreSized("k" + std::to_string(i), 100));
  MakeFile(config_->CacheFolder() + "/stray.jpg", 5);
  // A folder inside a sub-folder is something the cache does not make, so neither it nor its
  // content may be touched.
  fs::create_directory(config_->CacheFolder() + "/cache0003/deeper");
  MakeFile(config_->CacheFolder() + "/cache0003/deeper/x.jpg", 5);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  // Without index.dat no result is listed, so the next start has to treat all of them as left
  // over.
  fs::remove(IndexPath());

  // Built without a log, which the constructor allows.
  cache_ = std::make_unique<CResultCache>(*config_);
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_EQ(cache_->TotalBytes(), 0);
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(p)));
  // Files the cache did not make are not its to delete.
  EXPECT_TRUE(fs::exists(config_->CacheFolder() + "/stray.jpg"));
  EXPECT_TRUE(fs::exists(config_->CacheFolder() + "/cache0003/deeper/x.jpg"));
  // Only the files go: the sub-folders stay, ready for the next results.
  for (int i = 0; i < 8; ++i) {
    char sub[16];
    std::snprintf(sub, sizeof sub, "/cache%04d", i);
    EXPECT_TRUE(fs::is_directory(config_->CacheFolder() + sub)) << sub;
  }
}

TEST_F(CacheTest, EmptyIndexFileRemovesTheUnlistedResults) {
  Start();
  std::u16string p = StoreSized("k", 100);
  // Leaves a file of zero bytes, without even the mark. It must act like a missing index: no
  // entries, and the result is deleted as unlisted.
  std::ofstream(IndexPath(), std::ios::trunc).close();
  cache_ = std::make_unique<CResultCache>(*config_);
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(p)));
}

// A save that fails part-way (here: the file size limit, as a full disk would) must leave the
// previous index.dat whole, so the next start keeps the cache instead of emptying it.
TEST_F(CacheTest, FailedSaveLeavesPreviousIndexIntact) {
  Start();
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    keys.push_back("key" + std::to_string(i));
    StoreSized(keys.back(), 100);
  }
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  const std::string before = ReadAll(IndexPath());
  // Makes the next index too long for the limit set below: 150 lines of at least 60 bytes are over
  // 9000 bytes, against 4096. The files are empty because only the lines matter.
  for (int i = 0; i < 100; ++i) StoreSized("more" + std::to_string(i), 0);

  // The size limit applies to a whole process and could not be raised again, so it is set in a
  // child. The parent can go on writing files.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child at the first write past the limit. Ignored, it
    // leaves the write to fail with an error that SaveIndex() can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit() runs no destructors or exit handlers. A normal exit path could have the child's copy
    // of the fixture remove the folder the parent is still using.
    _exit(cache_->SaveIndex(config_->CacheFolder()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save should have failed";
  EXPECT_EQ(ReadAll(IndexPath()), before);
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));

  // A fresh cache sees what the next start would: the 50 entries of the earlier save, and none of
  // the 100 stored after it.
  CResultCache again(*config_);
  again.LoadIndex(config_->CacheFolder());
  EXPECT_EQ(again.EntryCount(), keys.size());
  for (const std::string& k : keys) EXPECT_TRUE(again.Lookup(k).has_value()) << k;
}

TEST_F(CacheTest, LeftoverTemporaryIndexIsIgnoredAndReplaced) {
  Start();
  StoreSized("real", 7);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  // A crash during an earlier save left a half-written file behind.
  std::ofstream(config_->CacheFolder() + "/index.dat.tmp", std::ios::binary)
      << "\xEF\xBB\xBFhalf,wri";
  // Loading reads index.dat alone; the leftover half line adds no entry.
  CResultCache again(*config_);
  again.LoadIndex(config_->CacheFolder());
  EXPECT_EQ(again.EntryCount(), 1u);
  EXPECT_TRUE(again.SaveIndex(config_->CacheFolder()));
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));
  // Checks that the save over the leftover produced an index that can be read back, not just that
  // the temporary name is gone.
  CResultCache third(*config_);
  third.LoadIndex(config_->CacheFolder());
  EXPECT_TRUE(third.Lookup("real").has_value());
}

// SaveIndex() does not create the folder it is given; it reports failure.
TEST_F(CacheTest, SaveIntoMissingFolderFails) {
  Start();
  StoreSized("k", 1);
  EXPECT_FALSE(cache_->SaveIndex(home_ + "/no/such/folder"));
}

// What a damaged or hand-edited index.dat gives: (content after the mark) -> entries.
struct IndexCase {
  // The body leaves out the mark, which the test writes in front. The entries are what the reader
  // passes on, before the cache decides which paths it accepts.
  const char* name;
  std::string body;
  std::vector<std::tuple<std::string, std::string, uint32_t>> entries;
};

class CacheIndexLoad : public CacheTest, public ::testing::WithParamInterface<IndexCase> {};

// The records index.dat gives, first of each key.
std::map<std::string, std::pair<std::string, uint32_t>> ReadRecords(const std::string& file) {
  // try_emplace() keeps the record that is already there, so for a repeated key the first line
  // wins here, whatever later lines say.
  std::map<std::string, std::pair<std::string, uint32_t>> got;
  EXPECT_TRUE(vt4::cache::ReadIndexFile(file, [&](vt4::cache::IndexRecord&& r) {
    got.try_emplace(r.key, vt4::platform::ToUtf8(r.path), r.size);
  }));
  return got;
}

TEST_P(CacheIndexLoad, ReadsWhatIsWellFormed) {
  const IndexCase& c = GetParam();
  Start();
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" << c.body;
  // Read through ReadIndexFile() and not LoadIndex(): paths such as /c/a.jpg are not results of
  // this cache, so loading would drop them and the parsing could not be seen.
  auto got = ReadRecords(IndexPath());
  // Compared before the loop, because got[key] inserts an empty record for a key that is not
  // there.
  EXPECT_EQ(got.size(), c.entries.size()) << c.name;
  for (const auto& [key, path, size] : c.entries)
    EXPECT_EQ(got[key], std::make_pair(path, size)) << c.name << " " << key;
}

// The first field is the key, the last the size, and what lies between is the path, commas
// included; empty fields at the ends or in runs are skipped. A line with fewer than three fields
// gives nothing. Sizes read as far as they are digits: abc and -5 give 0, " 7x" gives 7, and a
// number too large becomes 4294967295. The explicit length 20 in nul_bytes keeps the text after
// the NUL, which a plain literal would cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheIndexLoad,
    ::testing::Values(
        IndexCase{"plain",
                  "k1,/c/a.jpg,10\r\nk2,/c/b.jpg,20\r\n",
                  {{"k1", "/c/a.jpg", 10}, {"k2", "/c/b.jpg", 20}}},
        IndexCase{"lf_only",
                  "k1,/c/a.jpg,10\nk2,/c/b.jpg,20\n",
                  {{"k1", "/c/a.jpg", 10}, {"k2", "/c/b.jpg", 20}}},
        IndexCase{"truncated_last_line",
                  "k1,/c/a.jpg,10\r\nk2,/c/b.jpg,2",
                  {{"k1", "/c/a.jpg", 10}, {"k2", "/c/b.jpg", 2}}},
        IndexCase{"truncated_in_path", "k1,/c/a.jpg,10\r\nk2,/c/b.j", {{"k1", "/c/a.jpg", 10}}},
        IndexCase{"missing_fields",
                  "k1\r\nk2,/c/b.jpg\r\n,,,\r\n\r\nk3,/c/c.jpg,3\r\n",
                  {{"k3", "/c/c.jpg", 3}}},
        IndexCase{"comma_runs", ",,k1,,,/c/a.jpg,,10,,\r\n", {{"k1", "/c/a.jpg", 10}}},
        IndexCase{"comma_in_folder",
                  "k1,/srv/a,b/cache0000/x.jpg,10\r\n",
                  {{"k1", "/srv/a,b/cache0000/x.jpg", 10}}},
        IndexCase{"bad_sizes",
                  "k1,/a,abc\r\nk2,/b,-5\r\nk3,/c,99999999999\r\nk4,/d, 7x\r\n",
                  {{"k1", "/a", 0}, {"k2", "/b", 0}, {"k3", "/c", 4294967295u}, {"k4", "/d", 7}}},
        IndexCase{"duplicate_first_wins", "k1,/first,1\r\nk1,/second,2\r\n", {{"k1", "/first", 1}}},
        IndexCase{"utf8_path", "k1,/c/caf\xC3\xA9.jpg,1\r\n", {{"k1", "/c/caf\xC3\xA9.jpg", 1}}},
        IndexCase{"overlong_line_skipped",
                  "k1," + std::string(20000, 'p') + ",1\r\nk2,/b,2\r\n",
                  {{"k2", "/b", 2}}},
        IndexCase{"nul_bytes",
                  std::string("k1,/a\0b,1\r\nk2,/b,2\r\n", 20),
                  {{"k1", std::string("/a\0b", 4), 1}, {"k2", "/b", 2}}},
        IndexCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, IndexWithoutMarkLosesItsFirstThreeBytes) {
  Start();
  // The three bytes are dropped without a look at what they are: abck1 becomes k1, and the second
  // line is not affected.
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << "abck1,/a,1\r\nk2,/b,2\r\n";
  auto got = ReadRecords(IndexPath());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count("k1"));
  EXPECT_TRUE(got.count("k2"));
}

TEST_F(CacheTest, GarbageIndexLoadsWithoutHarm) {
  Start();
  std::string garbage;
  // A fixed seed makes the megabyte of noise the same on every run, so a failure can be repeated.
  uint32_t x = 88172645u;
  for (int i = 0; i < 1 << 20; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Extra commas and line ends break the noise into many short lines with several fields, which
    // get further into the parser than one endless line would.
    garbage.push_back(static_cast<char>(x % 7 == 0 ? ',' : x % 11 == 0 ? '\n' : x));
  }
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << garbage;
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_LT(cache_->EntryCount(), 200000u);
  // Whatever was accepted must survive a save and a load: the second cache has to end up with the
  // same number of entries.
  EXPECT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  CResultCache again(*config_);
  again.LoadIndex(config_->CacheFolder());
  EXPECT_EQ(again.EntryCount(), cache_->EntryCount());
}

// Path making, storing, lookup and eviction run at once on one cache; the counts below are exact,
// so a lost update shows.
TEST_F(CacheTest, ConcurrentUse) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  std::vector<std::thread> threads;
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<std::u16string>> made(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        std::u16string path = cache_->NewResultPath(u"a.jpg", true);
        // Empty files keep the total at 0, so the concurrent Evict() calls have nothing to remove
        // and all 1600 entries must still be there at the end.
        MakeFile(vt4::platform::ToUtf8(path), 0);
        made[t].push_back(path);
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        cache_->Store(key, path);
        cache_->Lookup(key);
        if (i % 50 == 0) cache_->Evict();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> per_folder;
  std::set<std::u16string> all;
  for (const auto& v : made)
    for (const auto& p : v) {
      all.insert(p);
      ++per_folder[fs::path(vt4::platform::ToUtf8(p)).parent_path().filename()];
    }
  EXPECT_EQ(all.size(), 1600u);
  ASSERT_EQ(per_folder.size(), 8u);
  // 4 threads times 400 paths over 8 folders is 200 each. Two threads taking the same turn would
  // upset the balance.
  for (const auto& [folder, n] : per_folder) EXPECT_EQ(n, 200) << folder;
  EXPECT_EQ(cache_->EntryCount(), 1600u);
}

// index.dat lines that point anywhere but at a result file of this cache: never served, never
// deleted, whatever eviction does; a symlinked sub-folder or a symlink in one is not followed.
TEST_F(CacheTest, ForgedIndexLinesAreLeftAlone) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  const std::string cache = config_->CacheFolder();
  // One character short of a full name: the digit added for each file completes it. The forged
  // names are therefore well formed, and only their place can get them refused.
  const std::string uuid = "0123abcd-0000-4000-8000-00000000000";
  fs::create_directory(home_ + "/outside");
  std::vector<std::string> victims;
  for (int i = 0; i < 5; ++i) {
    victims.push_back(home_ + "/outside/" + uuid + std::to_string(i) + ".jpg");
    // 3 MiB is the 3145728 bytes that the forged lines state, so a wrong size cannot be the reason
    // for refusing them.
    MakeFile(victims.back(), 3 * kMiB);
  }
  // cache0001 holds a symlink with a result's name; cache0002 is a symlink to the outside.
  fs::create_symlink(victims[3], cache + "/cache0001/" + uuid + "3.jpg");
  // fs::remove() deletes a folder only when it is empty, which holds here because no result has
  // been made yet.
  fs::remove(cache + "/cache0002");
  fs::create_directory_symlink(home_ + "/outside", cache + "/cache0002");
  std::string forged = "\xEF\xBB\xBF";
  // The plainest case: a path wholly outside the cache folder.
  forged += "k0," + victims[0] + ",3145728\r\n";
  // Begins with a real sub-folder and then climbs out through the .. steps.
  forged += "k1," + cache + "/cache0000/../../outside/" + uuid + "1.jpg,3145728\r\n";
  forged += "k2," + cache + "/cache0002/" + uuid + "2.jpg,3145728\r\n";
  forged += "k3," + cache + "/cache0001/" + uuid + "3.jpg,3145728\r\n";
  // Uses a result's name as if it were a folder and climbs out from there, so a check of the start
  // and the end of the text alone would accept it.
  forged += "k4," + cache + "/" + uuid + "4.jpg/../../outside/" + uuid + "4.jpg,3145728\r\n";
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << forged;

  cache_->LoadIndex(cache);
  EXPECT_EQ(cache_->EntryCount(), 0u);
  for (const char* key : {"k0", "k1", "k2", "k3", "k4"}) EXPECT_FALSE(cache_->Lookup(key)) << key;
  // Puts the cache over its limit. Had the five forged lines been entered, the total would be 20
  // MiB, 16 over, and eviction would have started deleting files.
  StoreSized("real", 5 * kMiB);
  cache_->Evict();
  cache_->Maintain();
  for (const std::string& v : victims) EXPECT_TRUE(fs::exists(v)) << v;
  // The link itself must stay as well: it has a result's name, but it is not a regular file made
  // by the cache.
  EXPECT_TRUE(fs::is_symlink(cache + "/cache0001/" + uuid + "3.jpg"));
}

// A run that ended without saving (SIGKILL): the next start keeps what index.dat lists and is
// still there, deletes result files no line lists, and leaves other files alone.
TEST_F(CacheTest, StartRemovesResultsNoIndexLineLists) {
  Start();
  std::u16string kept = StoreSized("kept", 1000);
  std::u16string gone = StoreSized("gone", 10);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  // Stored after the save, so index.dat has no line for it, just as after a kill.
  std::u16string after1 = StoreSized("after1", 100);
  std::u16string after2 = cache_->NewResultPath(u"a.jpg", true);  // written, never stored
  MakeFile(vt4::platform::ToUtf8(after2), 100);
  const std::string notes = config_->CacheFolder() + "/cache0000/notes.txt";
  MakeFile(notes, 1);
  // Now listed without a file: the start must drop the line and not enter it.
  fs::remove(vt4::platform::ToUtf8(gone));
  // Another line for the kept file: one file is entered once.
  std::ofstream(IndexPath(), std::ios::binary | std::ios::app)
      << "dup," << vt4::platform::ToUtf8(kept) << ",1000\r\n";

  cache_ = std::make_unique<CResultCache>(*config_);
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), 1u);
  EXPECT_EQ(cache_->Lookup("kept"), kept);
  EXPECT_FALSE(cache_->Lookup("dup"));
  // Two lines name the same file, but its bytes are counted once.
  EXPECT_EQ(cache_->TotalBytes(), 1000);
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(after1)));
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(after2)));
  EXPECT_TRUE(fs::exists(notes));
}

TEST_F(CacheTest, SizesComeFromTheDiskNotTheIndexLine) {
  Start();
  std::u16string p = StoreSized("k", 4321);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  std::string text = ReadAll(IndexPath());
  // Cuts the size field from 4321 to 1 and leaves the rest of the line as it was.
  text.replace(text.find(",4321"), 5, ",1");
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << text;
  // Loaded into the cache that already holds k: the total stays at the one file's real size,
  // neither 1 nor doubled.
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->TotalBytes(), 4321);
}

// Between maintenance periods a store that takes the total past the limit by more than 1/16
// of it evicts at once.
TEST_F(CacheTest, StorePastTheMarginEvictsAtOnce) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  // A sixteenth of 4 MiB is 256 KiB.
  EXPECT_EQ(cache_->EvictMargin(), 256 * 1024);
  constexpr int64_t kKiB = 1024;
  // 40 times 100 KiB is 4000 KiB, just below the limit of 4096.
  for (int i = 0; i < 40; ++i) {
    now_ = 100 + i;
    StoreSized("k" + std::to_string(i), 100 * kKiB);
  }
  now_ = 200;
  StoreSized("within", 300 * kKiB);  // 4300 KiB: 204 KiB over, within the margin
  EXPECT_EQ(cache_->EntryCount(), 41u);
  now_ = 201;
  StoreSized("past", 100 * kKiB);  // 304 KiB over: the three oldest go, the fourth would reach it
  EXPECT_EQ(cache_->EntryCount(), 39u);
  // 4400 less 300 leaves 4100 KiB, still 4 over the limit, because the stop rule keeps the entry
  // that would reach the excess.
  EXPECT_EQ(cache_->TotalBytes(), 4100 * kKiB);
  for (const char* gone : {"k0", "k1", "k2"}) EXPECT_FALSE(cache_->Lookup(gone)) << gone;
  EXPECT_TRUE(cache_->Lookup("k3"));
  EXPECT_TRUE(cache_->Lookup("past"));
}

// Maintain writes index.dat when entries came or went since the last save, and only then.
TEST_F(CacheTest, MaintainSavesTheIndexWhenItChanged) {
  Start();
  // Tells whether the file was written anew. A save puts a new file in place of the old one, and
  // since both exist for a moment their inode numbers differ. 0 stands for no file.
  auto inode = [&] {
    return fs::exists(IndexPath()) ? vt4::platform::StatFile(IndexPath()).inode : 0;
  };
  cache_->LoadIndex(config_->CacheFolder());
  std::u16string p = StoreSized("k", 10);
  cache_->Maintain();
  EXPECT_EQ(ReadRecords(IndexPath()).count("k"), 1u);
  uint64_t first = inode();
  cache_->Maintain();
  EXPECT_TRUE(cache_->Lookup("k"));  // a hit changes nothing on disk
  cache_->Maintain();
  EXPECT_EQ(inode(), first);
  StoreSized("k2", 10);
  cache_->Maintain();
  // The new entry made the index differ from the saved one, so this call had to write it.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(ReadRecords(IndexPath()).size(), 2u);
}

// A duplicate store leaves an unindexed result; it goes one maintenance period later.
TEST_F(CacheTest, UnindexedResultsGoAfterAPeriod) {
  Start();
  StoreSized("k", 10);
  std::u16string second = cache_->NewResultPath(u"a.jpg", true);
  MakeFile(vt4::platform::ToUtf8(second), 10);
  EXPECT_FALSE(cache_->Store("k", second));
  // The first call only takes note of the unindexed file; the second finds it still unindexed and
  // deletes it.
  cache_->Maintain();
  EXPECT_TRUE(fs::exists(vt4::platform::ToUtf8(second)));  // a client may still read it
  cache_->Maintain();
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(second)));
  EXPECT_TRUE(cache_->Lookup("k"));
}

TEST_F(CacheTest, DeletedFoldersComeBackWithTheNextResult) {
  Start();
  std::u16string p = StoreSized("k", 10);
  // Takes the sub-folders, the result and any index away under a running cache.
  fs::remove_all(config_->CacheFolder());
  EXPECT_FALSE(cache_->Lookup("k"));
  // Both kinds of result are tried, since a path's folder has to exist for cached and uncached
  // results alike.
  for (bool use_cache : {true, false}) {
    fs::path next = vt4::platform::ToUtf8(cache_->NewResultPath(u"a.jpg", use_cache));
    EXPECT_TRUE(fs::is_directory(next.parent_path())) << next;
  }
  // Not through a symlink put in a sub-folder's place.
  fs::create_directory(home_ + "/elsewhere");
  // StoreSized() took cache0000 and the cached path in the loop cache0001, while the uncached one
  // used no turn. The next path therefore falls in cache0002, where the link now stands.
  fs::create_directory_symlink(home_ + "/elsewhere", config_->CacheFolder() + "/cache0002");
  std::u16string q = cache_->NewResultPath(u"a.jpg", true);
  MakeFile(vt4::platform::ToUtf8(q), 10);
  // The file exists and has a result's name, so the refusal is due to the link on the way to it.
  EXPECT_FALSE(cache_->Store("q", q));
}

// A result that could not be written is removed, and the reason is logged once per burst.
TEST_F(CacheTest, FailedWritesAreLoggedOncePerBurst) {
  Start();
  // Counts lines of this one kind in the log, so messages about anything else do not upset the
  // numbers.
  auto lines = [&] {
    std::string log = ReadAll(config_->Log().CurrentPath());
    size_t n = 0;
    for (size_t at = log.find("Cannot write a result file"); at != std::string::npos;
         at = log.find("Cannot write a result file", at + 1))
      ++n;
    return n;
  };
  std::u16string half = cache_->NewResultPath(u"a.jpg", true);
  MakeFile(vt4::platform::ToUtf8(half), 10);
  cache_->DiscardResult(half);  // the folder takes files: not a file system failure
  EXPECT_FALSE(fs::exists(vt4::platform::ToUtf8(half)));
  EXPECT_EQ(lines(), 0u);

  // No descriptors left: in a child, whose log lines land in the same file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A low limit in the child alone; the loop below then opens files without closing them until
    // no descriptor is left.
    rlimit lim{64, 64};
    setrlimit(RLIMIT_NOFILE, &lim);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    // A hundred failures for one reason, close together, must end up as a single line.
    for (int i = 0; i < 100; ++i) cache_->DiscardResult(cache_->NewResultPath(u"a.jpg", true));
    // Leaves without running the fixture's clean-up, since the parent still needs the folder and
    // the log.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(lines(), 1u);
  EXPECT_NE(ReadAll(config_->Log().CurrentPath()).find("out of file descriptors"),
            std::string::npos);
}

TEST(FailureLog, OneLinePerBurstAndReason) {
  // An array and not a pointer to a literal, because mkdtemp() writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/vt4faillogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    // The inner scope closes the log before its folder is removed below.
    CDailyLog log;
    ASSERT_TRUE(log.Open(tmpl));
    vt4::cache::CFailureLog failures(&log);
    using F = vt4::cache::CFailureLog;
    EXPECT_TRUE(failures.Report(F::kWriteResult, "/c/cache0000", ENOSPC, 100));
    // These 50 reports name another folder and run up to time 149, yet none is logged: a burst
    // goes by the kind of failure and the error code, not by the path.
    for (int i = 0; i < 50; ++i)
      EXPECT_FALSE(failures.Report(F::kWriteResult, "/c/cache0001", ENOSPC, 100 + i));
    EXPECT_TRUE(failures.Report(F::kMakeFolder, "/c/cache0001", ENOSPC, 120));  // another kind
    EXPECT_TRUE(failures.Report(F::kWriteResult, "/c/cache0000", EROFS, 130));  // another reason
    // Same kind and reason as the line before but 70 seconds later, which is long enough for a new
    // burst.
    EXPECT_TRUE(failures.Report(F::kWriteResult, "/c/cache0000", EROFS, 200));  // burst over
    std::string text = ReadWhole(log.CurrentPath());
    EXPECT_NE(text.find("Cannot write a result file: disk full, "), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot make a cache folder: disk full"), std::string::npos) << text;
    EXPECT_NE(text.find("read-only file system"), std::string::npos) << text;
    // The 50 reports held back are not lost: their number is given with a later line.
    EXPECT_NE(text.find("(50 more like the last one not logged)"), std::string::npos) << text;
  }
  fs::remove_all(tmpl);
}

}  // namespace
