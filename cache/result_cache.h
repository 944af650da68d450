// The result cache: which processed file answers which GET request. An in-memory index from
// key to result file, result files spread over the cache sub-folders, and index.dat carrying
// the index from one run to the next. One lock guards the index, the total and the folder
// counter; file system work (stat, delete, index file) stays outside it wherever it can.
//
// The cache deletes only its own result files (see result_files.h), never what index.dat or a
// symlink points at elsewhere; at start it removes the result files that no index line lists,
// so a run that ended without saving its index leaves nothing behind.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_time.h"
#include "platform/mutex.h"

#include "cache/failure_log.h"
#include "cache/render_gate.h"
#include "cache/result_files.h"

namespace vt4::config {
class CDailyLog;
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::metrics {
class CServiceStats;
}  // namespace vt4::metrics

namespace vt4::cache {

class CResultCache {
 public:
  using Clock = std::function<int64_t()>;  // seconds; injectable for tests

  // |log| receives the cache's own failures (full disk, read-only folder ...); may be null.
  explicit CResultCache(const config::CServiceConfig& config, config::CDailyLog* log = nullptr);
  CResultCache(const CResultCache&) = delete;
  CResultCache& operator=(const CResultCache&) = delete;

  // Key for source S, default command D and request command R; none when S does not exist (for
  // the account this thread currently acts as).
  static std::optional<std::string> MakeKey(std::u16string_view source,
                                            std::u16string_view default_command,
                                            std::u16string_view request_command);
  // The same key for a source whose last write time the caller has already read (from the
  // descriptor it checked the source with), so a hit looks at the source once.
  static std::string MakeKey(platform::FileTime source_time, std::u16string_view source,
                             std::u16string_view default_command,
                             std::u16string_view request_command);
  // Path of the result for |key|, or none; a hit makes the entry the most recently used. An
  // entry whose file has gone is dropped and answers none.
  std::optional<std::u16string> Lookup(std::string_view key);
  // A fresh result path for a result made from |source|: a cache sub-folder in turn, or the
  // nocache folder when |use_cache| is false; the extension is |format| when the command named
  // one (a canonical extension), else the target format of the source's extension. The folder
  // is made again when it has gone.
  std::u16string NewResultPath(std::u16string_view source, bool use_cache,
                               std::u16string_view format = {});
  // Enters a result file just written. False when |key| is present already, the index is full,
  // or |path| is not a result file of this cache. A store that takes the total more than
  // EvictMargin() past MaxCacheSize evicts at once.
  bool Store(std::string_view key, std::u16string_view path);
  // Requests that miss on one key at once: the first renders, the others wait for it.
  CRenderGate& Renders() { return renders_; }
  // A result whose write failed: removes what is left of it and, when the folder cannot take a
  // file (disk full, read-only, no descriptors, folder gone), logs why, once per burst. Call
  // it straight after the failed write: errno still holds the write's reason.
  void DiscardResult(std::u16string_view path);
  // Drops least recently used entries while the total is above MaxCacheSize, then deletes their
  // files with the lock released.
  void Evict();
  // The periodic work of the maintenance thread: Evict, save index.dat when the index changed
  // since the last save, delete the unindexed results of duplicate stores of the last period.
  void Maintain();

  // At start: reads |cache_folder|/index.dat, keeping the lines that name an existing result
  // file of the cache; every result file on disk that no kept line names is deleted.
  void LoadIndex(const std::string& cache_folder);
  // Replaces |cache_folder|/index.dat atomically. False (previous file kept) on failure.
  bool SaveIndex(const std::string& cache_folder);

  size_t EntryCount() const;
  int64_t TotalBytes() const;
  // How far past MaxCacheSize a store may take the total before it evicts: 1/16 of the limit.
  int64_t EvictMargin() const;
  void SetClockForTesting(Clock clock);
  // Counts evictions there; may stay null. Set before the cache is shared.
  void SetStats(metrics::CServiceStats* stats) { stats_ = stats; }

  // 1.5 times the configured entry limit.
  int64_t EntryCapacity() const;

 private:
  struct CacheEntry {
    std::u16string path;
    uint32_t size = 0;
    int64_t last_access = 0;
  };
  int64_t Now() const;
  bool InsertLocked(std::string key, std::u16string path, uint32_t size, int64_t now)
      VT4_REQUIRES(lock_);
  void RemoveFiles(const std::vector<std::u16string>& paths);
  void RememberUnindexed(std::u16string_view path) VT4_EXCLUDES(lock_);

  // Hashed for the hit path; key order, which only index.dat shows, is made when saving.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<std::string, CacheEntry, KeyHash, std::equal_to<>>;

  const config::CServiceConfig& config_;
  cache::CResultFiles files_;
  cache::CFailureLog failures_;
  Clock clock_;  // set before the cache is shared
  mutable platform::Mutex lock_;
  Index index_ VT4_GUARDED_BY(lock_);
  int64_t total_ VT4_GUARDED_BY(lock_) = 0;
  uint64_t next_folder_ VT4_GUARDED_BY(lock_) = 0;
  int64_t after_evict_ VT4_GUARDED_BY(lock_) = 0;     // total_ when the last eviction ended
  uint64_t changes_ VT4_GUARDED_BY(lock_) = 0;        // entries added or removed, ever
  uint64_t saved_changes_ VT4_GUARDED_BY(lock_) = 0;  // changes_ as index.dat last holds them
  // Results written but not indexed (a duplicate key, a full index): a client may still be
  // reading one, so each is deleted one maintenance period later.
  std::vector<std::u16string> unindexed_ VT4_GUARDED_BY(lock_);
  std::vector<std::u16string> unindexed_older_ VT4_GUARDED_BY(lock_);
  platform::Mutex save_lock_ VT4_ACQUIRED_BEFORE(lock_);  // one index.dat writer at a time
  std::atomic<bool> evicting_{false};
  CRenderGate renders_;
  metrics::CServiceStats* stats_ = nullptr;
};

}  // namespace vt4::cache
