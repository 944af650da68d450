#include "cache/result_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "cache/cache_key.h"
#include "cache/index_file.h"
#include "metrics/service_stats.h"
#include "platform/file_time.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/uuid_text.h"
#include "config/config.h"

namespace vt4::cache {

using config::CDailyLog;
using config::CServiceConfig;

namespace {

// Unindexed results waiting for deletion; beyond this many they stay until the next start.
constexpr size_t kMaxUnindexed = 100000;

// Source format named by the extension (text after the last '.'), or empty for "use the
// default target".
std::u16string_view SourceFormat(std::u16string_view source) {
  size_t dot = source.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  std::u16string_view ext = source.substr(dot + 1);
  static constexpr std::pair<std::u16string_view, std::u16string_view> kFormats[] = {
      {u"jpg", u"jpg"}, {u"jpeg", u"jpg"}, {u"png", u"png"},   {u"bmp", u"bmp"},  {u"gif", u"gif"},
      {u"tif", u"tif"}, {u"tiff", u"tif"}, {u"webp", u"webp"}, {u"avif", u"avif"}};
  for (const auto& [name, format] : kFormats)
    if (platform::EqualsNoCaseAscii(ext, name)) return format;
  return {};
}

// Whether |folder| can take a new file now: 0, or the errno that refuses it (read-only, no
// permission, no descriptors left, folder gone). An unnamed file leaves nothing behind.
int ProbeFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR ? 0 : errno;
  ::close(fd);
  return 0;
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

CResultCache::CResultCache(const CServiceConfig& config, CDailyLog* log)
    : config_(config), files_(config.CacheFolder()), failures_(log) {}

int64_t CResultCache::Now() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

void CResultCache::SetClockForTesting(Clock clock) {
  platform::MutexLock hold(lock_);
  clock_ = std::move(clock);
}

int64_t CResultCache::EntryCapacity() const { return config_.MaxCacheEntries() * 3 / 2; }

int64_t CResultCache::EvictMargin() const { return config_.MaxCacheSize() / 16; }

std::optional<std::string> CResultCache::MakeKey(std::u16string_view source,
                                                 std::u16string_view default_command,
                                                 std::u16string_view request_command) {
  platform::FileInfo info = platform::StatFile(platform::ToUtf8(source));
  if (!info.exists) return std::nullopt;
  return MakeKey(info.last_write, source, default_command, request_command);
}

std::string CResultCache::MakeKey(platform::FileTime source_time, std::u16string_view source,
                                  std::u16string_view default_command,
                                  std::u16string_view request_command) {
  return cache::KeyText(source_time, source, default_command, request_command);
}

std::optional<std::u16string> CResultCache::Lookup(std::string_view key) {
  std::u16string path;
  {
    platform::MutexLock hold(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    it->second.last_access = Now();
    path = it->second.path;
  }
  // One lstat: the path was checked to be a result file of ours when it was entered.
  struct stat st {};
  if (::lstat(platform::ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  // Deleted behind our back: answering with it would name a file that is not there.
  platform::MutexLock hold(lock_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second.path == path) {
    total_ -= it->second.size;
    index_.erase(it);
    ++changes_;
  }
  return std::nullopt;
}

std::u16string CResultCache::NewResultPath(std::u16string_view source, bool use_cache,
                                           std::u16string_view format) {
  std::u16string_view source_format = SourceFormat(source);
  std::u16string name = platform::NewUuidText();
  name += u'.';
  if (!format.empty())
    name += format;
  else
    name +=
        source_format.empty() ? config_.ImageDefaultTarget() : config_.ImageTarget(source_format);
  if (!use_cache) {
    const std::string& folder = config_.NoCacheFolder();
    if (!folder.empty() && !platform::MakeFolder(folder)) {
      // The nocache folder lies below the default cache folder, which may have gone too.
      platform::MakeFolder(ParentFolder(folder));
      int err = 0;
      if (!platform::MakeFolder(folder, &err))
        failures_.Report(cache::CFailureLog::kMakeFolder, folder, err, Now());
    }
    return platform::FromUtf8(folder) + u'/' + name;
  }

  int32_t folders = config_.CacheSubFolders();
  std::string sub;
  if (folders >= 1) {
    uint64_t n;
    {
      platform::MutexLock hold(lock_);
      n = next_folder_++;
    }
    char text[16];
    std::snprintf(text, sizeof text, "cache%04d",
                  static_cast<int>(n % static_cast<uint64_t>(folders)));
    sub = text;
  }
  // Folders deleted while the service runs come back with the next result.
  if (int err = files_.EnsureFolder(sub); err != 0)
    failures_.Report(cache::CFailureLog::kMakeFolder, platform::JoinPath(files_.Folder(), sub), err,
                     Now());
  std::u16string path = platform::FromUtf8(files_.Folder());
  path += u'/';
  if (!sub.empty()) {
    path += platform::FromUtf8(sub);
    path += u'/';
  }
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
  ++changes_;
  return true;
}

bool CResultCache::Store(std::string_view key, std::u16string_view path) {
  cache::ResultName name;
  uint64_t size = 0;
  if (!cache::ParseResultPath(files_.Folder(), platform::ToUtf8(path), &name) ||
      !files_.Present(name, &size))
    return false;
  bool stored, over;
  {
    platform::MutexLock hold(lock_);
    stored =
        InsertLocked(std::string(key), std::u16string(path), static_cast<uint32_t>(size), Now());
    // After an eviction that had to stop above the limit (its oldest entry was bigger than the
    // excess), the next waits for another margin's worth rather than sorting at every store.
    over = total_ > std::max(config_.MaxCacheSize(), after_evict_) + EvictMargin();
  }
  if (!stored) RememberUnindexed(path);
  // One request thread evicts; the others go on.
  if (over && !evicting_.exchange(true)) {
    Evict();
    evicting_ = false;
  }
  return stored;
}

void CResultCache::RememberUnindexed(std::u16string_view path) {
  platform::MutexLock hold(lock_);
  if (unindexed_.size() < kMaxUnindexed) unindexed_.emplace_back(path);
}

void CResultCache::DiscardResult(std::u16string_view path) {
  // Called straight after the failed write, errno still says why; a full disk shows only
  // there, since removing the half-written file frees its space again.
  const int write_err = errno;
  const std::string file = platform::ToUtf8(path);
  cache::ResultName name;
  if (cache::ParseResultPath(files_.Folder(), file, &name))
    files_.Remove(name);
  else
    ::unlink(file.c_str());  // a nocache result: a name of our own in our own folder
  const std::string folder = ParentFolder(file);
  int err = ProbeFolder(folder);
  if (err == 0 && (write_err == ENOSPC || write_err == EDQUOT)) err = write_err;
  if (err != 0) failures_.Report(cache::CFailureLog::kWriteResult, folder, err, Now());
}

void CResultCache::RemoveFiles(const std::vector<std::u16string>& paths) {
  for (const std::u16string& path : paths) {
    cache::ResultName name;
    if (cache::ParseResultPath(files_.Folder(), platform::ToUtf8(path), &name)) files_.Remove(name);
  }
}

void CResultCache::Evict() {
  int64_t limit = config_.MaxCacheSize();
  std::vector<std::u16string> doomed;
  uint64_t evicted_bytes = 0;
  {
    platform::MutexLock hold(lock_);
    if (total_ <= limit) {
      after_evict_ = total_;
      return;
    }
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
      evicted_bytes += it->second.size;
      doomed.push_back(std::move(it->second.path));
      index_.erase(it);
      ++changes_;
    }
    after_evict_ = total_;
  }
  if (stats_ && !doomed.empty()) stats_->Evicted(doomed.size(), evicted_bytes);
  RemoveFiles(doomed);
}

void CResultCache::Maintain() {
  Evict();
  std::vector<std::u16string> doomed;
  bool changed;
  {
    platform::MutexLock hold(lock_);
    doomed.swap(unindexed_older_);
    unindexed_older_.swap(unindexed_);
    changed = changes_ != saved_changes_;
  }
  RemoveFiles(doomed);
  if (changed) SaveIndex(files_.Folder());
}

void CResultCache::LoadIndex(const std::string& cache_folder) {
  struct Line {
    std::string key;
    std::u16string path;
    std::string relative;
  };
  std::vector<Line> lines;
  cache::ReadIndexFile(
      platform::JoinPath(cache_folder, cache::kIndexFileName), [&](cache::IndexRecord&& rec) {
        cache::ResultName name;
        // A line naming anything but a result file of ours is not ours
        // to serve or delete.
        if (!cache::ParseResultPath(files_.Folder(), platform::ToUtf8(rec.path), &name)) return;
        lines.push_back({std::move(rec.key), std::move(rec.path), name.Relative()});
      });
  // What is on disk: relative name -> size, and whether a kept line names it.
  struct OnDisk {
    cache::ResultName name;
    uint64_t size;
    bool listed = false;
  };
  std::unordered_map<std::string, OnDisk> disk;
  files_.List([&](cache::ResultName&& name, uint64_t size) {
    std::string relative = name.Relative();
    disk.emplace(std::move(relative), OnDisk{std::move(name), size});
  });

  Index loaded;
  int64_t now = Now();
  int64_t capacity = EntryCapacity();
  int64_t total = 0;
  for (Line& line : lines) {
    if (static_cast<int64_t>(loaded.size()) >= capacity) break;
    auto file = disk.find(line.relative);
    // A file gone since, or one that an earlier line already names, is not entered: two
    // entries for one file would count it twice and delete it under the other.
    if (file == disk.end() || file->second.listed || loaded.count(line.key)) continue;
    file->second.listed = true;
    CacheEntry& entry = loaded[std::move(line.key)];
    entry.path = std::move(line.path);
    // The size on disk, not the line's: eviction must add up what is really there.
    entry.size = static_cast<uint32_t>(file->second.size);
    entry.last_access = now;
    total += entry.size;
  }
  lines.clear();
  // Results no line lists were made after the last save (a crash) or never indexed.
  for (const auto& [relative, file] : disk)
    if (!file.listed) files_.Remove(file.name);

  platform::MutexLock hold(lock_);
  index_ = std::move(loaded);
  total_ = total;
  ++changes_;
  // index.dat still lists what was dropped; the next maintenance period writes it anew.
  saved_changes_ = 0;
}

bool CResultCache::SaveIndex(const std::string& cache_folder) {
  platform::MutexLock one_writer(save_lock_);
  struct Line {
    std::string key;
    std::u16string path;
    uint32_t size;
  };
  std::vector<Line> order;
  uint64_t changes;
  {
    platform::MutexLock hold(lock_);
    order.reserve(index_.size());
    for (const auto& [key, entry] : index_) order.push_back({key, entry.path, entry.size});
    changes = changes_;
  }
  // Byte-wise key order: a shorter key that is a prefix of a longer one comes first.
  std::sort(order.begin(), order.end(), [](const Line& a, const Line& b) { return a.key < b.key; });
  cache::CIndexWriter writer(cache_folder);
  bool ok = writer.Open();
  if (ok) {
    for (const Line& line : order) writer.Add(line.key, line.path, line.size);
    ok = writer.Commit();
  }
  if (!ok) {
    failures_.Report(cache::CFailureLog::kSaveIndex,
                     platform::JoinPath(cache_folder, cache::kIndexFileName),
                     writer.Error() != 0 ? writer.Error() : EIO, Now());
    return false;
  }
  platform::MutexLock hold(lock_);
  saved_changes_ = changes;
  return true;
}

size_t CResultCache::EntryCount() const {
  platform::MutexLock hold(lock_);
  return index_.size();
}

int64_t CResultCache::TotalBytes() const {
  platform::MutexLock hold(lock_);
  return total_;
}

}  // namespace vt4::cache
