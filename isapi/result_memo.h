// The filter's result memo: request -> result path, so that a repeated request for a cached
// result is answered without a round trip to the service. An entry answers only while the
// source is the file it was made from, the result is still the file the service named, the
// entry is younger than its lifetime and the settings are the ones it was made under.
// Sharded by the request's hash, each shard a small LRU list under its own lock: web server
// threads share it with little contention, and the entry bound bounds its memory.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "isapi/file_stamp.h"
#include "platform/mutex.h"

namespace vt4::isapi {

// The terms of one request's settings snapshot.
struct MemoTerms {
  uint64_t generation = 0;  // of the snapshot: a newer one drops every older entry
  std::chrono::seconds lifetime{0};
  size_t entries = 0;
  bool On() const { return lifetime.count() > 0 && entries > 0; }
};

class CResultMemo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kShards = 16;
  // Longer requests (long queries or agents, rare) and result paths are not remembered: the
  // bound on entries then bounds the memory too, at about 3 KB an entry.
  static constexpr size_t kMaxRequestBytes = 2048;
  static constexpr size_t kMaxResultBytes = 1024;

  struct Counts {
    uint64_t hits = 0, misses = 0, entries = 0;
  };

  CResultMemo() = default;
  CResultMemo(const CResultMemo&) = delete;
  CResultMemo& operator=(const CResultMemo&) = delete;

  static bool Fits(std::string_view request) { return request.size() <= kMaxRequestBytes; }

  // Drops the entries of older settings the first time |generation| is seen.
  void Adopt(uint64_t generation);
  // The result path remembered for |request| (the whole message the filter would send) when
  // the entry holds under |terms| for |source| as it is now, and its result file is unchanged.
  // A stale entry is dropped.
  std::optional<std::string> Find(const MemoTerms& terms, std::string_view request,
                                  const FileStamp& source, Clock::time_point now);
  // Remembers the service's answer |result| to |request|; |source| was stamped before it was
  // asked. Nothing is kept when the result is no regular file now.
  void Remember(const MemoTerms& terms, std::string_view request, const FileStamp& source,
                const std::string& result, Clock::time_point now);
  Counts Totals() const;

 private:
  struct Entry {
    std::string request;
    FileStamp source, result_stamp;
    std::string result;
    Clock::time_point made;
    uint64_t serial = 0;
  };
  using List = std::list<Entry>;
  struct alignas(64) Shard {
    mutable platform::Mutex mu;
    uint64_t generation VT4_GUARDED_BY(mu) = 0;
    List order VT4_GUARDED_BY(mu);  // most recently used first
    std::unordered_map<std::string_view, List::iterator> index VT4_GUARDED_BY(mu);
    uint64_t hits VT4_GUARDED_BY(mu) = 0;
    uint64_t misses VT4_GUARDED_BY(mu) = 0;
    uint64_t next_serial VT4_GUARDED_BY(mu) = 0;
  };

  // The shard of |request| and its share of the entry bound.
  size_t ShardOf(const MemoTerms& terms, std::string_view request, size_t* capacity) const;
  // Brings |shard| to |generation|; false when the shard already serves newer settings.
  static bool Current(Shard& shard, uint64_t generation) VT4_REQUIRES(shard.mu);
  static void Erase(Shard& shard, List::iterator it) VT4_REQUIRES(shard.mu);

  Shard shards_[kShards];
  std::atomic<uint64_t> seen_generation_{0};
};

}  // namespace vt4::isapi
