/*
 * Answers repeated requests from sharded, bounded lists. A lookup hashes the request to a shard,
 * brings that shard to the caller's settings generation, checks age and source stamp under the
 * shard's lock, then stats the result file unlocked and takes the lock again to settle the
 * outcome. Storing stats the result first, puts the entry at the front and trims from the back. In
 * each shard the index keys are views into the list's own strings, so both containers must change
 * together under one lock.
 */
#include "isapi/result_memo.h"

#include <algorithm>
#include <functional>

namespace vt4::isapi {

using platform::MutexLock;

// The remainder goes to the lowest shards: 20 entries give 16 shards, of which 0 to 3 hold two and
// the rest one, 20 in all. Callers check On() first, because zero entries would make the modulo
// divide by zero.
size_t CResultMemo::ShardOf(const MemoTerms& terms, std::string_view request,
                            size_t* capacity) const {
  // A bound below the shard count uses fewer shards, so that the bound holds exactly.
  const size_t used = std::min(kShards, terms.entries);
  const size_t shard = std::hash<std::string_view>{}(request) % used;
  *capacity = terms.entries / used + (shard < terms.entries % used ? 1 : 0);
  return shard;
}

bool CResultMemo::Current(Shard& shard, uint64_t generation) {
  if (shard.generation > generation) return false;  // a request still on older settings
  if (shard.generation < generation) {
    shard.index.clear();
    shard.order.clear();
    shard.generation = generation;
  }
  return true;
}

void CResultMemo::Erase(Shard& shard, List::iterator it) {
  // The index goes first: its key views the string inside the list node, and erasing by key still
  // has to read it.
  shard.index.erase(std::string_view(it->request));
  shard.order.erase(it);
}

void CResultMemo::Adopt(uint64_t generation) {
  uint64_t seen = seen_generation_.load(std::memory_order_acquire);
  // A failed exchange reloads |seen|, so the loop ends once another thread has published this
  // generation or a newer one. Only the thread that wins sweeps the shards.
  while (seen < generation)
    if (seen_generation_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel)) {
      // Frees what the old settings held even in shards that no request reaches any more.
      for (Shard& shard : shards_) {
        MutexLock hold(shard.mu);
        Current(shard, generation);
      }
      return;
    }
}

std::optional<std::string> CResultMemo::Find(const MemoTerms& terms, std::string_view request,
                                             const FileStamp& source, Clock::time_point now) {
  if (!terms.On() || !Fits(request)) return std::nullopt;
  size_t capacity = 0;
  Shard& shard = shards_[ShardOf(terms, request, &capacity)];
  std::string result;
  FileStamp result_stamp;
  uint64_t serial = 0;
  {
    MutexLock hold(shard.mu);
    auto it = Current(shard, terms.generation) ? shard.index.find(request) : shard.index.end();
    if (it == shard.index.end()) {
      ++shard.misses;
      return std::nullopt;
    }
    const Entry& e = *it->second;
    // An entry exactly as old as its lifetime has expired: with 10 seconds, one made at 100 no
    // longer answers at 110.
    if (now - e.made >= terms.lifetime || !(e.source == source)) {
      Erase(shard, it->second);
      ++shard.misses;
      return std::nullopt;
    }
    // Copied out because another thread may erase the entry while the lock is released.
    result = e.result;
    result_stamp = e.result_stamp;
    serial = e.serial;
  }
  // The result file is looked at without the lock: a stat may wait for the disk.
  const std::optional<FileStamp> now_stamp = StampFile(result);
  MutexLock hold(shard.mu);
  if (now_stamp && *now_stamp == result_stamp) {
    ++shard.hits;
    // Looked up again, since the old iterator may be gone by now. splice moves the node without
    // invalidating iterators, so the index needs no update.
    if (auto it = shard.index.find(request); it != shard.index.end())
      shard.order.splice(shard.order.begin(), shard.order, it->second);
    return result;
  }
  // Evicted, deleted or replaced: the service is asked again.
  if (auto it = shard.index.find(request); it != shard.index.end() && it->second->serial == serial)
    Erase(shard, it->second);
  ++shard.misses;
  return std::nullopt;
}

void CResultMemo::Remember(const MemoTerms& terms, std::string_view request,
                           const FileStamp& source, const std::string& result,
                           Clock::time_point now) {
  if (!terms.On() || !Fits(request) || result.size() > kMaxResultBytes) return;
  const std::optional<FileStamp> result_stamp = StampFile(result);
  if (!result_stamp || !result_stamp->regular) return;
  size_t capacity = 0;
  Shard& shard = shards_[ShardOf(terms, request, &capacity)];
  MutexLock hold(shard.mu);
  if (!Current(shard, terms.generation)) return;
  // emplace does not overwrite an existing key, so the old entry must go before the new one is
  // indexed.
  if (auto it = shard.index.find(request); it != shard.index.end()) Erase(shard, it->second);
  shard.order.push_front(
      Entry{std::string(request), source, *result_stamp, result, now, ++shard.next_serial});
  shard.index.emplace(std::string_view(shard.order.front().request), shard.order.begin());
  while (shard.order.size() > capacity) Erase(shard, std::prev(shard.order.end()));
}

// Shards are locked one after another, so under load the sums are not a picture of one instant.
CResultMemo::Counts CResultMemo::Totals() const {
  Counts c;
  for (const Shard& shard : shards_) {
    MutexLock hold(shard.mu);
    c.hits += shard.hits;
    c.misses += shard.misses;
    c.entries += shard.order.size();
  }
  return c;
}

}  // namespace vt4::isapi
