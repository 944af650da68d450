// The result cache: which processed file answers which GET request. An in-memory index from
// key to result file, result files spread over the cache sub-folders, and index.dat carrying
// the index from one run to the next. One lock guards the index, the total and the folder
// counter; file system work (stat, delete, index file) stays outside it wherever it can.
#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CServiceConfig;

class CResultCache {
 public:
  using Clock = std::function<int64_t()>;  // seconds; injectable for tests

  explicit CResultCache(const CServiceConfig& config);
  CResultCache(const CResultCache&) = delete;
  CResultCache& operator=(const CResultCache&) = delete;

  // Key for source S, default command D and request command R; none when S does not exist (for
  // the account this thread currently acts as).
  static std::optional<std::string> MakeKey(std::u16string_view source,
                                            std::u16string_view default_command,
                                            std::u16string_view request_command);
  // Path of the result for |key|, or none; a hit makes the entry the most recently used.
  std::optional<std::u16string> Lookup(std::string_view key);
  // A fresh result path for a result made from |source|: a cache sub-folder in turn, or the
  // nocache folder when |use_cache| is false; the extension is the target format.
  std::u16string NewResultPath(std::u16string_view source, bool use_cache);
  // Enters a result file just written. False when |key| is present already or the index is full.
  bool Store(std::string_view key, std::u16string_view path);
  // Drops least recently used entries while the total is above MaxCacheSize, then deletes their
  // files with the lock released.
  void Evict();

  // At start: reads |cache_folder|/index.dat; when it cannot be opened, every file in the cache
  // folder tree is deleted and the index starts empty.
  void LoadIndex(const std::string& cache_folder);
  // At stop: replaces |cache_folder|/index.dat atomically. False (previous file kept) on failure.
  bool SaveIndex(const std::string& cache_folder);

  size_t EntryCount() const;
  int64_t TotalBytes() const;
  void SetClockForTesting(Clock clock);

  // 1.5 times the configured entry limit.
  int64_t EntryCapacity() const;

 private:
  struct CacheEntry {
    std::u16string path;
    uint32_t size = 0;
    int64_t last_access = 0;
  };
  int64_t Now() const;
  bool InsertLocked(std::string key, std::u16string path, uint32_t size, int64_t now);

  // Hashed for the hit path; key order, which only index.dat shows, is made when saving.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<std::string, CacheEntry, KeyHash, std::equal_to<>>;

  const CServiceConfig& config_;
  Clock clock_;
  mutable std::mutex lock_;
  Index index_;
  int64_t total_ = 0;
  uint64_t next_folder_ = 0;
};
