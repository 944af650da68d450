// The filter's settings, read from vintor4.ini in the folder of the filter's own file (or
// VINTOR4_HOME), and the watcher that re-reads them when that file is written. Requests take a
// snapshot; a reload swaps in a complete new one, so no request sees a half-written text.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isapi/file_stamp.h"
#include "protocol/protocol.h"

namespace vt4::platform {
class CDirWatcher;
class CEvent;
}  // namespace vt4::platform

namespace vt4::isapi {

struct CFilterSettings {
  uint16_t port = protocol::kDefaultPort;
  std::string extensions = "jpg,jpeg,png,gif,bmp";  // ANSI; used by a substring test only
  int32_t command_timeout = 10;                     // seconds
  int32_t url_code_page = 0;                        // 0: the ANSI code page
  std::vector<std::u16string> default_folders;      // upper-cased, at most 32
  // [ImageProcessing] ImageTargetByAccept: ask for AVIF or WebP when the browser's Accept
  // header names it and the URL's command names no format. Off unless set to non-zero.
  bool target_by_accept = false;
  // Where a reply may point: the result cache folders this ini gives the service, each
  // without a trailing "/", as written and as resolved through symbolic links.
  std::vector<std::string> result_folders;
  // The service's no-cache folder among them: its results are made anew for every request.
  std::vector<std::string> no_cache_folders;
  // [ImageProcessing] ResultMemoSeconds: how long the filter may answer a repeated request
  // from its memo (CResultMemo) without asking the service; 0 (the default) asks every time.
  // A busy site turns it on to serve cached thumbnails at nearly the speed of static files,
  // and gives up, for memo answers, the service's request log lines, its counters and its
  // per-request checks; edits that change a result without touching its source or this ini
  // (named command files, the device list, the folder defaults of another ini) show only
  // after the lifetime. A changed source, a lost result and any write of this ini are seen.
  int32_t result_memo_seconds = 0;
  // [ImageProcessing] ResultMemoEntries: the memo's bound, about 3 KB an entry at most
  // (4096: at most some 12 MB per web server process, enough for the thumbnails of a busy page
  // set); 0 turns the memo off.
  int32_t result_memo_entries = 4096;
  // Which Read made these settings: a newer snapshot drops the memo.
  uint64_t generation = 0;
};

class CFilterConfig {
 public:
  static constexpr int kMaxDefaultFolders = 32;

  CFilterConfig(const CFilterConfig&) = delete;
  CFilterConfig& operator=(const CFilterConfig&) = delete;

  CFilterConfig();
  ~CFilterConfig();

  // Finds the folder (VINTOR4_HOME, else the folder of the shared object holding this code),
  // forms the ini path, starts watching the folder and reads, so that WatchChanges sees every
  // write after Load. |folder| not empty: use it instead (tests).
  void Load(const std::string& folder = std::string());
  // Reads every setting from the ini path and swaps them in; a missing file gives the defaults.
  void Read();

  std::shared_ptr<const CFilterSettings> Settings() const;
  const std::string& Folder() const { return folder_; }
  const std::string& IniPath() const { return ini_path_; }

  // True when |path|, upper-cased, contains one of the default-command folders.
  bool IsDefaultCommandPath(std::u16string_view path) const;
  static bool IsDefaultCommandPath(const CFilterSettings& settings, std::u16string_view path);
  // True when |path| (as it would be opened) names a file below one of the result folders,
  // with no "." or ".." component that could lead out of it.
  static bool IsResultPath(const CFilterSettings& settings, std::string_view path);
  // True when |path| lies below the no-cache folder.
  static bool IsNoCachePath(const CFilterSettings& settings, std::string_view path);

  // The watcher thread's body: re-reads after each write of the ini file until |stop| is set.
  // Returns at once when the folder cannot be watched. Called once, after Load.
  void WatchChanges(const platform::CEvent& stop);

  // Builds settings from ini bytes as Read does, for |folder| (tests use it directly).
  static CFilterSettings Parse(std::string_view ini_bytes, const std::string& folder);

 private:
  static bool Settle(const platform::CEvent& stop, platform::CDirWatcher& watch);

  std::string folder_;
  std::string ini_path_;
  std::unique_ptr<platform::CDirWatcher> watch_;  // made by Load, used by WatchChanges
  std::optional<FileStamp> loaded_;               // the ini as Load found it
  mutable std::mutex mu_;
  std::shared_ptr<const CFilterSettings> settings_ = std::make_shared<CFilterSettings>();
  uint64_t reads_ = 0;  // guarded by mu_
};

}  // namespace vt4::isapi
