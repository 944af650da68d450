// Cost of the cache work of one GET: the key (stat and three digests) and a hit in a cache of
// 100,000 entries (the hit includes the test that its file is still there); and how long an
// eviction run holds the lock over such an index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_key.h"
#include "cache/result_cache.h"
#include "platform/text.h"
#include "config/config.h"

using vt4::cache::CResultCache;
using vt4::config::CServiceConfig;

namespace {

constexpr int kEntries = 100000;

// A service home in a private temporary folder, removed at exit.
struct Home {
  Home() {
    char tmpl[] = "/tmp/vt4cachebenchXXXXXX";
    folder = mkdtemp(tmpl);
    config.Load(folder);
  }
  ~Home() { std::filesystem::remove_all(folder); }
  std::string folder;
  CServiceConfig config;
};

Home& TheHome() {
  static Home home;
  return home;
}

// A fresh result path with an empty file there: the cache enters only files that exist.
std::u16string MadeResult(CResultCache& cache, const std::u16string& source, off_t size = 0) {
  std::u16string path = cache.NewResultPath(source, true);
  int fd =
      ::open(vt4::platform::ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (size > 0 && ::ftruncate(fd, size) != 0) path.clear();
    ::close(fd);
  }
  return path;
}

std::u16string SourcePath(int i) {
  return vt4::platform::U16("/srv/www/pictures/gallery" + std::to_string(i % 97) + "/photo_" +
                            std::to_string(i) + ".jpg");
}

// 100,000 entries keyed as GET keys them.
struct Filled {
  Filled() : cache(TheHome().config) {
    for (int i = 0; i < kEntries; ++i) {
      std::string key = vt4::cache::KeyText(133400000000000000ull + i * 10000000ull, SourcePath(i),
                                            u"", u"cmd=thumb&w=120&h=90");
      cache.Store(key, MadeResult(cache, SourcePath(i)));
      keys.push_back(std::move(key));
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  }
  CResultCache cache;
  std::vector<std::string> keys;
};

// Keys in random order over the whole index, as many different requests would hit it.
void BM_LookupHit100k(benchmark::State& state) {
  static Filled filled;
  size_t i = 0;
  for (auto _ : state) {
    auto path = filled.cache.Lookup(filled.keys[i]);
    benchmark::DoNotOptimize(path);
    if (++i == filled.keys.size()) i = 0;
  }
}
BENCHMARK(BM_LookupHit100k)->ThreadRange(1, 8);

// The same key again and again: the hit without memory misses.
void BM_LookupHitHot100k(benchmark::State& state) {
  static Filled filled;
  for (auto _ : state) benchmark::DoNotOptimize(filled.cache.Lookup(filled.keys[0]));
}
BENCHMARK(BM_LookupHitHot100k);

void BM_LookupMiss100k(benchmark::State& state) {
  static Filled filled;
  std::string key = vt4::cache::KeyText(1, u"/srv/www/none.jpg", u"", u"cmd=thumb");
  for (auto _ : state) benchmark::DoNotOptimize(filled.cache.Lookup(key));
}
BENCHMARK(BM_LookupMiss100k);

// Digests only, for a typical path and command.
void BM_KeyText(benchmark::State& state) {
  const std::u16string source = SourcePath(123456);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vt4::cache::KeyText(133400000000000000ull, source, u"", u"cmd=thumb&w=120&h=90"));
}
BENCHMARK(BM_KeyText);

// The whole key step of GET: the stat of a real source file and the digests.
void BM_MakeKey(benchmark::State& state) {
  std::string file = TheHome().folder + "/source.jpg";
  std::ofstream(file) << "x";
  const std::u16string source = vt4::platform::FromUtf8(file);
  for (auto _ : state)
    benchmark::DoNotOptimize(CResultCache::MakeKey(source, u"", u"cmd=thumb&w=120&h=90"));
}
BENCHMARK(BM_MakeKey);

// An eviction run that copies and sorts all 100,000 entries (its oldest entry alone covers the
// excess, so nothing is removed and every run does the same work): the longest lock hold.
void BM_EvictScan100k(benchmark::State& state) {
  Home& home = TheHome();
  CResultCache cache(home.config);
  int64_t t = 0;
  cache.SetClockForTesting([&t] { return t; });
  std::u16string big = MadeResult(cache, u"big.jpg", 80ll << 20);
  if (big.empty()) state.SkipWithError("no sparse file");
  cache.Store("oldest", big);
  for (int i = 1; i < kEntries; ++i) {
    t = i;
    cache.Store(std::to_string(i), MadeResult(cache, u"x.jpg"));
  }
  for (auto _ : state) cache.Evict();
  state.counters["entries"] = static_cast<double>(cache.EntryCount());
}
BENCHMARK(BM_EvictScan100k)->Unit(benchmark::kMillisecond);

}  // namespace
