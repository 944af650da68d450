#include "cache/result_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "cache/cache_key.h"
#include "cache/index_file.h"
#include "platform/file_time.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/uuid_text.h"
#include "config/config.h"
#include "config/file_remover.h"

namespace {

// Source format named by the extension (text after the last '.'), or empty for "use the
// default target".
std::u16string_view SourceFormat(std::u16string_view source) {
  size_t dot = source.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  std::u16string_view ext = source.substr(dot + 1);
  static constexpr std::pair<std::u16string_view, std::u16string_view> kFormats[] = {
      {u"jpg", u"jpg"}, {u"jpeg", u"jpg"}, {u"png", u"png"}, {u"bmp", u"bmp"},
      {u"gif", u"gif"}, {u"tif", u"tif"},  {u"tiff", u"tif"}};
  for (const auto& [name, format] : kFormats)
    if (vt4::EqualsNoCaseAscii(ext, name)) return format;
  return {};
}

// Deletes every file in the cache folder tree, keeping the folders. The remover's clock runs
// two seconds ahead: with age 0 it would spare files made within the last second, and at start
// every file there is unindexed, whatever its age.
void RemoveFilesBelow(const std::string& folder) {
  constexpr vt4::FileTime kTwoSeconds = 2 * 10000000ull;
  Vt4Util::CFileRemover remover([] { return vt4::FileTimeNow() + kTwoSeconds; });
  remover.Remove(folder, "*.*", 0);
}

}  // namespace

CResultCache::CResultCache(const CServiceConfig& config) : config_(config) {}

int64_t CResultCache::Now() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

void CResultCache::SetClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = std::move(clock);
}

int64_t CResultCache::EntryCapacity() const { return config_.MaxCacheEntries() * 3 / 2; }

std::optional<std::string> CResultCache::MakeKey(std::u16string_view source,
                                                 std::u16string_view default_command,
                                                 std::u16string_view request_command) {
  vt4::FileInfo info = vt4::StatFile(vt4::ToUtf8(source));
  if (!info.exists) return std::nullopt;
  return vt4cache::KeyText(info.last_write, source, default_command, request_command);
}

std::optional<std::u16string> CResultCache::Lookup(std::string_view key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  it->second.last_access = Now();
  return it->second.path;
}

std::u16string CResultCache::NewResultPath(std::u16string_view source, bool use_cache) {
  std::u16string_view source_format = SourceFormat(source);
  std::u16string format =
      source_format.empty() ? config_.ImageDefaultTarget() : config_.ImageTarget(source_format);
  std::u16string name = vt4::NewUuidText();
  name += u'.';
  name += format;
  if (!use_cache) return vt4::FromUtf8(config_.NoCacheFolder()) + u'/' + name;

  int32_t folders = config_.CacheSubFolders();
  std::u16string path = vt4::FromUtf8(config_.CacheFolder());
  if (folders < 1) {
    // No sub-folders were made: results go straight into the cache folder.
    return path + u'/' + name;
  }
  uint64_t n;
  {
    std::lock_guard<std::mutex> hold(lock_);
    n = next_folder_++;
  }
  char sub[24];
  std::snprintf(sub, sizeof sub, "/cache%04d/",
                static_cast<int>(n % static_cast<uint64_t>(folders)));
  path += vt4::FromUtf8(sub);
  path += name;
  return path;
}

bool CResultCache::InsertLocked(std::string key, std::u16string path, uint32_t size, int64_t now) {
  if (static_cast<int64_t>(index_.size()) >= EntryCapacity()) return false;
  auto [it, inserted] = index_.try_emplace(std::move(key));
  if (!inserted) return false;
  it->second.path = std::move(path);
  it->second.size = size;
  it->second.last_access = now;
  total_ += size;
  return true;
}

bool CResultCache::Store(std::string_view key, std::u16string_view path) {
  vt4::FileInfo info = vt4::StatFile(vt4::ToUtf8(path));
  uint32_t size = info.exists ? static_cast<uint32_t>(info.size) : 0;
  std::lock_guard<std::mutex> hold(lock_);
  return InsertLocked(std::string(key), std::u16string(path), size, Now());
}

void CResultCache::Evict() {
  int64_t limit = config_.MaxCacheSize();
  std::vector<std::u16string> doomed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (total_ <= limit) return;
    // Times are copied beside the iterators so the sort compares local data.
    std::vector<std::pair<int64_t, Index::iterator>> order;
    order.reserve(index_.size());
    for (auto it = index_.begin(); it != index_.end(); ++it)
      order.emplace_back(it->second.last_access, it);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The entry that would bring the removed sizes up to the excess stays.
    int64_t excess = total_ - limit, running = 0;
    for (const auto& item : order) {
      auto it = item.second;
      running += it->second.size;
      if (running >= excess) break;
      total_ -= it->second.size;
      doomed.push_back(std::move(it->second.path));
      index_.erase(it);
    }
  }
  for (const std::u16string& path : doomed) ::unlink(vt4::ToUtf8(path).c_str());
}

void CResultCache::LoadIndex(const std::string& cache_folder) {
  Index loaded;
  int64_t now = Now();
  int64_t capacity = EntryCapacity();
  int64_t total = 0;
  bool opened = vt4cache::ReadIndexFile(
      vt4::JoinPath(cache_folder, vt4cache::kIndexFileName), [&](vt4cache::IndexRecord&& rec) {
        if (static_cast<int64_t>(loaded.size()) >= capacity) return;
        auto [it, inserted] = loaded.try_emplace(std::move(rec.key));
        if (!inserted) return;  // first line of a key wins
        it->second.path = std::move(rec.path);
        it->second.size = rec.size;
        it->second.last_access = now;
        total += rec.size;
      });
  // Without an index nothing on disk is known, so nothing may stay there unindexed.
  if (!opened) RemoveFilesBelow(cache_folder);
  std::lock_guard<std::mutex> hold(lock_);
  index_ = std::move(loaded);
  total_ = total;
}

bool CResultCache::SaveIndex(const std::string& cache_folder) {
  vt4cache::CIndexWriter writer(cache_folder);
  if (!writer.Open()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<const Index::value_type*> order;
    order.reserve(index_.size());
    for (const auto& item : index_) order.push_back(&item);
    // Byte-wise key order: a shorter key that is a prefix of a longer one comes first.
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* item : order) writer.Add(item->first, item->second.path, item->second.size);
  }
  return writer.Commit();
}

size_t CResultCache::EntryCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return index_.size();
}

int64_t CResultCache::TotalBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_;
}
