#include "isapi/filter_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include "isapi/file_stamp.h"
#include "platform/dir_watcher.h"
#include "platform/event.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace vt4::isapi {
namespace {

constexpr char16_t kServer[] = u"Server";
constexpr char16_t kImaging[] = u"ImageProcessing";
constexpr char16_t kDefaultCommand[] = u"DefaultCommand";
constexpr size_t kValueChars = 4095;  // a 4096-character buffer
constexpr char kIniName[] = "vintor4.ini";
constexpr int kWatchPeriodMs = 60000;
// A write in place truncates before it writes: a reader that wakes for one write may land in
// the next. The folder must stay quiet this long (at most kSettleMaxMs) before the ini is read.
constexpr int kSettleMs = 50;
constexpr int kSettleMaxMs = 1000;
// The filter reads a handful of keys; a bigger file is not an ini anyone wrote by hand.
constexpr size_t kMaxIniBytes = 1u << 20;

// Regular files only, opened without blocking, so a FIFO or a device in the ini's place cannot
// stall a web server thread.
std::string ReadIniBytes(const std::string& path) {
  std::string bytes;
  platform::ReadRegularFile(path, kMaxIniBytes, &bytes);
  return bytes;
}

std::u16string UpperAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

std::string StripSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The folder as written, and again through its symbolic links when that differs.
void AddResultFolder(std::vector<std::string>* out, const std::string& folder) {
  out->push_back(folder);
  char real[PATH_MAX + 1];
  if (realpath(folder.c_str(), real) && folder != real) out->push_back(real);
}

// The service keeps results under <home>/Cache (its no-cache folder is <home>/Cache/nocache
// whatever CachePath says) or under CachePath, a relative one taken from the home. Both are
// accepted: the service falls back to <home>/Cache when it cannot create CachePath.
std::vector<std::string> ResultFolders(const platform::CIniFile& ini, const std::string& folder) {
  std::vector<std::string> out;
  if (folder.empty()) return out;
  AddResultFolder(&out, platform::JoinPath(folder, "Cache"));
  std::u16string cache_path = ini.GetString(kServer, u"CachePath", u"", kValueChars);
  if (!cache_path.empty()) {
    std::string path = StripSlashes(platform::ToUtf8(cache_path));
    if (path[0] != '/') path = platform::JoinPath(folder, path);
    AddResultFolder(&out, path);
  }
  return out;
}

// The service keeps its no-cache folder below <home>/Cache whatever CachePath says; an ini
// of the front end's own may name the service's <home>/Cache as CachePath, so "nocache" below
// that counts too (the service names its cache sub-folders "cache%04d").
std::vector<std::string> NoCacheFolders(const std::vector<std::string>& result_folders) {
  std::vector<std::string> out;
  for (const auto& f : result_folders) out.push_back(platform::JoinPath(f, "nocache"));
  return out;
}

// A year; longer is no lifetime anyone means.
constexpr int32_t kMaxMemoSeconds = 366 * 24 * 3600;
constexpr int32_t kMaxMemoEntries = 1 << 20;

int32_t Clamp(int32_t v, int32_t most) { return v < 0 ? 0 : v > most ? most : v; }

}  // namespace

CFilterConfig::CFilterConfig() = default;
CFilterConfig::~CFilterConfig() = default;

void CFilterConfig::Load(const std::string& folder) {
  folder_ = StripSlashes(
      folder.empty() ? platform::ModuleFolder(reinterpret_cast<const void*>(&CFilterConfig::Parse))
                     : folder);
  ini_path_ = folder_.empty() ? std::string() : platform::JoinPath(folder_, kIniName);
  // Watch, stamp, read, in this order: a write at any point after Load began is either in what
  // was read with a stamp to match, or still to be reported.
  if (!folder_.empty())
    watch_ = std::make_unique<platform::CDirWatcher>(folder_.c_str(),
                                                     std::vector<std::string>{kIniName});
  loaded_ = ini_path_.empty() ? std::nullopt : StampFile(ini_path_);
  Read();
}

CFilterSettings CFilterConfig::Parse(std::string_view ini_bytes, const std::string& folder) {
  platform::CIniFile ini;
  ini.LoadText(ini_bytes);
  CFilterSettings s;
  s.port = static_cast<uint16_t>(ini.GetInt(kServer, u"Port", protocol::kDefaultPort) & 0xFFFF);
  s.extensions = platform::ToAnsi(
      ini.GetString(kImaging, u"ImageProcessSource", u"jpg,jpeg,png,gif,bmp", kValueChars));
  s.command_timeout = ini.GetInt(kImaging, u"CommandTimeout", 10);
  s.url_code_page = ini.GetInt(kImaging, u"UrlCodePage", 0);
  s.target_by_accept = ini.GetInt(kImaging, u"ImageTargetByAccept", 0) != 0;
  s.result_memo_seconds = Clamp(ini.GetInt(kImaging, u"ResultMemoSeconds", 0), kMaxMemoSeconds);
  s.result_memo_entries = Clamp(ini.GetInt(kImaging, u"ResultMemoEntries", 4096), kMaxMemoEntries);
  for (int n = 0; n < kMaxDefaultFolders; ++n) {
    std::u16string key = u"Command" + platform::FromUtf8(std::to_string(n));
    std::u16string value = ini.GetString(kDefaultCommand, key, u"", kValueChars);
    // The first gap ends the list; what follows ";" is the service's command for the folder.
    if (value.empty()) break;
    s.default_folders.push_back(UpperAscii(value.substr(0, value.find(u';'))));
  }
  s.result_folders = ResultFolders(ini, folder);
  s.no_cache_folders = NoCacheFolders(s.result_folders);
  return s;
}

void CFilterConfig::Read() {
  CFilterSettings next =
      Parse(ini_path_.empty() ? std::string() : ReadIniBytes(ini_path_), folder_);
  std::lock_guard<std::mutex> g(mu_);
  next.generation = ++reads_;
  settings_ = std::make_shared<const CFilterSettings>(std::move(next));
}

std::shared_ptr<const CFilterSettings> CFilterConfig::Settings() const {
  std::lock_guard<std::mutex> g(mu_);
  return settings_;
}

bool CFilterConfig::IsDefaultCommandPath(std::u16string_view path) const {
  return IsDefaultCommandPath(*Settings(), path);
}

bool CFilterConfig::IsDefaultCommandPath(const CFilterSettings& s, std::u16string_view path) {
  if (s.default_folders.empty()) return false;
  // The whole path is tested: Linux paths are not cut at 260 characters.
  std::u16string upper = UpperAscii(path);
  for (const auto& f : s.default_folders)
    if (upper.find(f) != std::u16string::npos) return true;
  return false;
}

namespace {
// True when |path| names something below one of |folders|.
bool IsBelow(const std::vector<std::string>& folders, std::string_view path) {
  for (const auto& folder : folders) {
    if (folder == "/") return path.size() > 1;
    if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
        path[folder.size()] == '/')
      return true;
  }
  return false;
}
}  // namespace

bool CFilterConfig::IsNoCachePath(const CFilterSettings& settings, std::string_view path) {
  return IsBelow(settings.no_cache_folders, path);
}

bool CFilterConfig::IsResultPath(const CFilterSettings& settings, std::string_view path) {
  // No component may be empty, "." or "..": the prefix test alone could be walked out of.
  for (size_t i = 1, start = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = i + 1;
  }
  if (path.empty() || path[0] != '/') return false;
  return IsBelow(settings.result_folders, path);
}

// Waits until the folder has been quiet for kSettleMs, at most kSettleMaxMs in all. False when
// the stop event was set meanwhile.
bool CFilterConfig::Settle(const platform::CEvent& stop, platform::CDirWatcher& watch) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMaxMs);
  while (std::chrono::steady_clock::now() < give_up) {
    int r = platform::WaitAnyReadable({stop.fd(), watch.fd()}, kSettleMs);
    if (r == 0) return false;
    if (r != 1) break;
    watch.Drain();
  }
  return true;
}

void CFilterConfig::WatchChanges(const platform::CEvent& stop) {
  if (!watch_ || !watch_->Valid()) return;
  platform::CDirWatcher& watch = *watch_;
  std::optional<FileStamp> seen = loaded_;
  for (;;) {
    int r = platform::WaitAnyReadable({stop.fd(), watch.fd()}, kWatchPeriodMs);
    if (r == 0 || r == -2) break;
    if (r == -1) continue;
    // Another file of the folder: the ini may be half-written just now.
    if (!watch.Drain()) continue;
    if (!Settle(stop, watch)) return;
    const std::optional<FileStamp> now = StampFile(ini_path_);
    if (now && now != seen) {
      Read();
      seen = now;
    }
  }
}

}  // namespace vt4::isapi
