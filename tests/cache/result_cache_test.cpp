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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_key.h"
#include "cache/index_file.h"
#include "cache/result_cache.h"
#include "platform/file_time.h"
#include "platform/text.h"
#include "config/config.h"

using vt4::U16;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt4cacheXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // A configuration over home_ whose first read sees |ini|.
  void Start(const std::string& ini = "") {
    std::ofstream(home_ + "/vintor4.ini", std::ios::binary | std::ios::trunc) << ini;
    config_ = std::make_unique<CServiceConfig>();
    ASSERT_TRUE(config_->Load(home_));
    cache_ = std::make_unique<CResultCache>(*config_);
    cache_->SetClockForTesting([this] { return now_; });
  }
  // Stop and start again over the same folders, as the service does.
  void Restart() {
    ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
    cache_.reset();
    cache_ = std::make_unique<CResultCache>(*config_);
    cache_->SetClockForTesting([this] { return now_; });
    cache_->LoadIndex(config_->CacheFolder());
  }
  // A result file of |size| bytes (sparse) at a fresh result path, stored under |key|.
  std::u16string StoreSized(const std::string& key, int64_t size) {
    std::u16string path = cache_->NewResultPath(u"/src/a.jpg", true);
    MakeFile(vt4::ToUtf8(path), size);
    EXPECT_TRUE(cache_->Store(key, path));
    return path;
  }
  static void MakeFile(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string IndexPath() const { return config_->CacheFolder() + "/index.dat"; }
  std::string Source(const std::string& name, time_t mtime = 1700000000) {
    std::string path = home_ + "/" + name;
    std::ofstream(path) << "x";
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  std::string home_;
  int64_t now_ = 1000;
  std::unique_ptr<CServiceConfig> config_;
  std::unique_ptr<CResultCache> cache_;
};

TEST(CacheKey, DigestsAreMd5OfUtf16LeInBase64) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {u"a", "QUThlfRt54o2I9pzZNBPEQ=="},
      {u"/srv/pictures/a.jpg", "bg/lhhUS+Fv5jkmrJyOfXg=="},
      {u"cmd=thumb&w=120", "MRgypCRG6uNDQj4Zfvo+qw=="},
      {u"caf\u00e9", "5nYfjvrTxExswPqwApdX+Q=="},
      {u"\U0001F600", "cTtDH1yqDRQr6hV5icloUg=="},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(vt4cache::DigestText(text), digest);
}

TEST(CacheKey, KeyText) {
  EXPECT_EQ(
      vt4cache::KeyText(133000000000000000ull, u"/srv/pictures/a.jpg", u"", u"cmd=thumb&w=120"),
      "133000000000000000:bg/lhhUS+Fv5jkmrJyOfXg==:1B2M2Y8AsgTpgAmY7PhCfg==:"
      "MRgypCRG6uNDQj4Zfvo+qw==");
  std::string longest = vt4cache::KeyText(UINT64_MAX, std::u16string(5000, u'p'), u"d", u"r");
  EXPECT_EQ(longest.size(), vt4cache::kMaxKeyLength);
  EXPECT_EQ(longest.size(), 95u);
  EXPECT_EQ(vt4cache::KeyText(0, u"", u"", u"").substr(0, 2), "0:");
}

TEST_F(CacheTest, MakeKeyFollowsFileTimeAndTexts) {
  Start();
  std::string src = Source("a.jpg", 1700000000);
  std::u16string s = U16(src);
  auto key = CResultCache::MakeKey(s, u"", u"cmd=thumb");
  ASSERT_TRUE(key.has_value());
  const std::string expected_time =
      std::to_string(vt4::FileTimeFromTimespec(timespec{1700000000, 0}));
  EXPECT_EQ(key->substr(0, key->find(':')), expected_time);
  EXPECT_EQ(*key, vt4cache::KeyText(vt4::FileTimeFromTimespec(timespec{1700000000, 0}), s, u"",
                                    u"cmd=thumb"));
  // Stable for the same inputs.
  EXPECT_EQ(CResultCache::MakeKey(s, u"", u"cmd=thumb"), key);
  // Any difference makes another key: the command texts, the path text (same file), the time.
  std::set<std::string> keys{*key};
  keys.insert(*CResultCache::MakeKey(s, u"cmd=thumb", u""));
  keys.insert(*CResultCache::MakeKey(s, u"", u"cmd=thumb&w=1"));
  keys.insert(*CResultCache::MakeKey(U16(home_ + "//a.jpg"), u"", u"cmd=thumb"));
  Source("a.jpg", 1700000001);
  keys.insert(*CResultCache::MakeKey(s, u"", u"cmd=thumb"));
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_FALSE(CResultCache::MakeKey(U16(home_ + "/missing.jpg"), u"", u"").has_value());
}

TEST_F(CacheTest, TargetFormatByExtension) {
  Start(
      "[ImageProcessing]\r\nImageDefaultTarget=png\r\nImageJpegTarget=gif\r\n"
      "ImagePngTarget=bmp\r\nImageBmpTarget=tif\r\nImageGifTarget=jpg\r\nImageTifTarget=bmp\r\n");
  const std::pair<const char*, const char*> cases[] = {
      {"/p/photo.JPEG", "gif"}, {"/p/a.jpg", "gif"},      {"/p/a.Jpg", "gif"},
      {"/p/a.png", "bmp"},      {"/p/a.bmp", "tif"},      {"/p/a.gif", "jpg"},
      {"/p/a.tif", "bmp"},      {"/p/a.TIFF", "bmp"},     {"/p/noext", "png"},
      {"/p/a.webp", "png"},     {"/p/a.", "png"},         {"/p.jpg/file", "png"},
      {"/p/a.jpg.webp", "png"}, {"/p/a.webp.jpg", "gif"},
  };
  const std::regex name("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.([a-z]+)");
  for (const auto& [source, format] : cases) {
    std::string path = vt4::ToUtf8(cache_->NewResultPath(U16(source), true));
    std::smatch m;
    std::string file = fs::path(path).filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name)) << path;
    EXPECT_EQ(m[1].str(), format) << source;
  }
}

TEST_F(CacheTest, ResultsGoToSubFoldersInTurn) {
  Start();
  std::vector<std::string> folders;
  std::set<std::string> names;
  for (int i = 0; i < 9; ++i) {
    fs::path p = vt4::ToUtf8(cache_->NewResultPath(u"/p/a.jpg", true));
    folders.push_back(p.parent_path().filename().string());
    EXPECT_EQ(p.parent_path().parent_path().string(), config_->CacheFolder());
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
  Start("[Server]\r\nCacheSubFolders=3\r\n");
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i)
    folders.push_back(
        fs::path(vt4::ToUtf8(cache_->NewResultPath(u"a.png", true))).parent_path().filename());
  EXPECT_EQ(folders,
            (std::vector<std::string>{"cache0000", "cache0001", "cache0002", "cache0000"}));
}

TEST_F(CacheTest, NoSubFoldersMeansTheCacheFolderItself) {
  Start("[Server]\r\nCacheSubFolders=0\r\n");
  fs::path p = vt4::ToUtf8(cache_->NewResultPath(u"a.png", true));
  EXPECT_EQ(p.parent_path().string(), config_->CacheFolder());
}

TEST_F(CacheTest, CacheOffUsesNoCacheFolderAndDoesNotTurnSubFolders) {
  Start();
  fs::path off = vt4::ToUtf8(cache_->NewResultPath(u"a.gif", false));
  EXPECT_EQ(off.parent_path().string(), config_->NoCacheFolder());
  EXPECT_EQ(off.extension(), ".jpg");
  fs::path on = vt4::ToUtf8(cache_->NewResultPath(u"a.gif", true));
  EXPECT_EQ(on.parent_path().filename(), "cache0000");
  EXPECT_EQ(cache_->EntryCount(), 0u);
}

TEST_F(CacheTest, StoreAndLookup) {
  Start();
  std::u16string a = StoreSized("k1", 1234);
  EXPECT_EQ(cache_->Lookup("k1"), a);
  EXPECT_FALSE(cache_->Lookup("k2").has_value());
  EXPECT_FALSE(cache_->Lookup("k").has_value());
  EXPECT_FALSE(cache_->Lookup("k1 ").has_value());
  // The first stored result for a key stays.
  EXPECT_FALSE(cache_->Store("k1", u"/elsewhere/b.jpg"));
  EXPECT_EQ(cache_->Lookup("k1"), a);
  EXPECT_EQ(cache_->TotalBytes(), 1234);
  // A file that cannot be found counts 0 bytes.
  EXPECT_TRUE(cache_->Store("k2", U16(home_ + "/gone.jpg")));
  EXPECT_EQ(cache_->TotalBytes(), 1234);
  EXPECT_EQ(cache_->EntryCount(), 2u);
  // A hit does not test the file.
  fs::remove(vt4::ToUtf8(a));
  EXPECT_EQ(cache_->Lookup("k1"), a);
}

TEST_F(CacheTest, StoreKeepsTheLow32BitsOfTheSize) {
  Start();
  std::u16string path = cache_->NewResultPath(u"a.jpg", true);
  MakeFile(vt4::ToUtf8(path), (int64_t{1} << 32) + 5);
  EXPECT_TRUE(cache_->Store("big", path));
  EXPECT_EQ(cache_->TotalBytes(), 5);
}

struct EvictCase {
  const char* name;
  int max_cache_size;          // the setting, megabytes
  std::vector<int64_t> sizes;  // bytes, oldest first
  size_t removed;              // how many of the oldest go
};

class CacheEvict : public CacheTest, public ::testing::WithParamInterface<EvictCase> {};

TEST_P(CacheEvict, RemovesOldestByTheStopRule) {
  const EvictCase& c = GetParam();
  Start("[Server]\r\nMaxCacheSize=" + std::to_string(c.max_cache_size) + "\r\n");
  std::vector<std::u16string> paths;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    now_ = 1000 + static_cast<int64_t>(i);
    paths.push_back(StoreSized("key" + std::to_string(c.sizes.size() - i), c.sizes[i]));
  }
  int64_t total = 0;
  for (int64_t s : c.sizes) total += s;
  now_ = 5000;
  cache_->Evict();
  int64_t kept = 0;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    bool gone = i < c.removed;
    std::string key = "key" + std::to_string(c.sizes.size() - i);
    EXPECT_EQ(cache_->Lookup(key).has_value(), !gone) << c.name << " entry " << i;
    EXPECT_EQ(fs::exists(vt4::ToUtf8(paths[i])), !gone) << c.name << " file " << i;
    if (!gone) kept += c.sizes[i];
  }
  EXPECT_EQ(cache_->TotalBytes(), kept) << c.name;
  EXPECT_EQ(cache_->EntryCount(), c.sizes.size() - c.removed) << c.name;
}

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
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  now_ = 100;
  std::u16string a = StoreSized("a", 2 * kMiB);
  now_ = 101;
  std::u16string b = StoreSized("b", 2 * kMiB);
  now_ = 102;
  std::u16string c = StoreSized("c", 2 * kMiB);
  now_ = 103;
  std::u16string d = StoreSized("d", 2 * kMiB);
  now_ = 104;
  EXPECT_TRUE(cache_->Lookup("a").has_value());
  // 8 MiB, 4 over: b goes (2 < 4), c would reach it and stays.
  cache_->Evict();
  EXPECT_TRUE(cache_->Lookup("a").has_value());
  EXPECT_FALSE(cache_->Lookup("b").has_value());
  EXPECT_TRUE(cache_->Lookup("c").has_value());
  EXPECT_FALSE(fs::exists(vt4::ToUtf8(b)));
}

TEST_F(CacheTest, EvictionFollowsTheLimitAsReRead) {
  Start("[Server]\r\nMaxCacheSize=64\r\n");
  for (int i = 0; i < 6; ++i) {
    now_ = i;
    StoreSized("k" + std::to_string(i), 2 * kMiB);
  }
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
  EXPECT_EQ(cache_->EntryCount(), stored.size());
  for (const auto& [key, path] : stored) EXPECT_TRUE(fs::exists(vt4::ToUtf8(path)));
}

TEST_F(CacheTest, RestartGivesEveryEntryTheSameLastAccess) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  // k3 is the oldest before the restart.
  for (int i = 0; i < 4; ++i) {
    now_ = 100 - i;
    StoreSized("k" + std::to_string(i), kMiB);
  }
  now_ = 200;
  Restart();
  now_ = 201;
  EXPECT_TRUE(cache_->Lookup("k3").has_value());
  now_ = 202;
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
  std::u16string pb = StoreSized("a:key", 4000000000u);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  std::string expected = "\xEF\xBB\xBF";
  expected += "a:key," + vt4::ToUtf8(pb) + ",4000000000\r\n";
  expected += "b:key," + vt4::ToUtf8(pa) + ",10\r\n";
  EXPECT_EQ(ReadAll(IndexPath()), expected);
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));
  // An empty index is the mark alone.
  Start();
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  EXPECT_EQ(ReadAll(IndexPath()), "\xEF\xBB\xBF");
}

TEST_F(CacheTest, MissingIndexEmptiesTheCacheFolders) {
  Start();
  std::vector<std::u16string> paths;
  for (int i = 0; i < 9; ++i) paths.push_back(StoreSized("k" + std::to_string(i), 100));
  MakeFile(config_->CacheFolder() + "/stray.jpg", 5);
  fs::create_directory(config_->CacheFolder() + "/cache0003/deeper");
  MakeFile(config_->CacheFolder() + "/cache0003/deeper/x.jpg", 5);
  ASSERT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  fs::remove(IndexPath());

  cache_ = std::make_unique<CResultCache>(*config_);
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_EQ(cache_->TotalBytes(), 0);
  for (const auto& p : paths) EXPECT_FALSE(fs::exists(vt4::ToUtf8(p)));
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/stray.jpg"));
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/cache0003/deeper/x.jpg"));
  for (int i = 0; i < 8; ++i) {
    char sub[16];
    std::snprintf(sub, sizeof sub, "/cache%04d", i);
    EXPECT_TRUE(fs::is_directory(config_->CacheFolder() + sub)) << sub;
  }
}

TEST_F(CacheTest, EmptyIndexFileKeepsFiles) {
  Start();
  std::u16string p = StoreSized("k", 100);
  std::ofstream(IndexPath(), std::ios::trunc).close();
  cache_ = std::make_unique<CResultCache>(*config_);
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_TRUE(fs::exists(vt4::ToUtf8(p)));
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
  for (int i = 0; i < 2000; ++i)
    cache_->Store("more" + std::to_string(i), u"/x/" + U16(std::string(200, 'p')));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(cache_->SaveIndex(config_->CacheFolder()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save should have failed";
  EXPECT_EQ(ReadAll(IndexPath()), before);
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));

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
  CResultCache again(*config_);
  again.LoadIndex(config_->CacheFolder());
  EXPECT_EQ(again.EntryCount(), 1u);
  EXPECT_TRUE(again.SaveIndex(config_->CacheFolder()));
  EXPECT_FALSE(fs::exists(config_->CacheFolder() + "/index.dat.tmp"));
  CResultCache third(*config_);
  third.LoadIndex(config_->CacheFolder());
  EXPECT_TRUE(third.Lookup("real").has_value());
}

TEST_F(CacheTest, SaveIntoMissingFolderFails) {
  Start();
  StoreSized("k", 1);
  EXPECT_FALSE(cache_->SaveIndex(home_ + "/no/such/folder"));
}

// What a damaged or hand-edited index.dat gives: (content after the mark) -> entries.
struct IndexCase {
  const char* name;
  std::string body;
  std::vector<std::tuple<std::string, std::string, uint32_t>> entries;
};

class CacheIndexLoad : public CacheTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(CacheIndexLoad, LoadsWhatIsWellFormed) {
  const IndexCase& c = GetParam();
  Start();
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" << c.body;
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_EQ(cache_->EntryCount(), c.entries.size()) << c.name;
  int64_t total = 0;
  for (const auto& [key, path, size] : c.entries) {
    EXPECT_EQ(cache_->Lookup(key), U16(path)) << c.name << " " << key;
    total += size;
  }
  EXPECT_EQ(cache_->TotalBytes(), total) << c.name;
}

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
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << "abck1,/a,1\r\nk2,/b,2\r\n";
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_TRUE(cache_->Lookup("k1").has_value());
  EXPECT_TRUE(cache_->Lookup("k2").has_value());
  EXPECT_EQ(cache_->EntryCount(), 2u);
}

TEST_F(CacheTest, GarbageIndexLoadsWithoutHarm) {
  Start();
  std::string garbage;
  uint32_t x = 88172645u;
  for (int i = 0; i < 1 << 20; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    garbage.push_back(static_cast<char>(x % 7 == 0 ? ',' : x % 11 == 0 ? '\n' : x));
  }
  std::ofstream(IndexPath(), std::ios::binary | std::ios::trunc) << garbage;
  cache_->LoadIndex(config_->CacheFolder());
  EXPECT_LT(cache_->EntryCount(), 200000u);
  EXPECT_TRUE(cache_->SaveIndex(config_->CacheFolder()));
  CResultCache again(*config_);
  again.LoadIndex(config_->CacheFolder());
  EXPECT_EQ(again.EntryCount(), cache_->EntryCount());
}

TEST_F(CacheTest, ConcurrentUse) {
  Start("[Server]\r\nMaxCacheSize=4\r\n");
  std::vector<std::thread> threads;
  std::vector<std::vector<std::u16string>> made(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        std::u16string path = cache_->NewResultPath(u"a.jpg", true);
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
      ++per_folder[fs::path(vt4::ToUtf8(p)).parent_path().filename()];
    }
  EXPECT_EQ(all.size(), 1600u);
  ASSERT_EQ(per_folder.size(), 8u);
  for (const auto& [folder, n] : per_folder) EXPECT_EQ(n, 200) << folder;
  EXPECT_EQ(cache_->EntryCount(), 1600u);
}

}  // namespace
