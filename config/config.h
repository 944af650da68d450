// The process-wide configuration: folder layout, every vintor4.ini setting in typed fields,
// the default-command, impersonation and thumbnail-rule lists, the client address filter and
// the daily log. Numbers are single words (atomic); text fields are copied whole under the
// reload lock, so a reader never sees a half-written value during a re-read.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "language/engine_limits.h"
#include "platform/dir_watcher.h"
#include "protocol/protocol.h"
#include "platform/event.h"
#include "platform/file_time.h"
#include "platform/ini_file.h"
#include "platform/mutex.h"
#include "config/ip_filter.h"
#include "config/daily_log.h"
#include "config/file_remover.h"

namespace vt4::config {

class CServiceConfig {
 public:
  CServiceConfig();  // defaults only; nothing read or created
  ~CServiceConfig();
  CServiceConfig(const CServiceConfig&) = delete;
  CServiceConfig& operator=(const CServiceConfig&) = delete;

  // The defaults of the settings, written once: the fields start with them and a re-read falls
  // back to them for a key the file does not have. (Port and the engine's bounds:
  // protocol/protocol.h and language/engine_limits.h.)
  static constexpr bool kDefaultRequestLogging = true, kDefaultUseCache = true,
                        kDefaultAgentLogging = false, kDefaultPersistMetadata = false,
                        kDefaultAutoRotate = false, kDefaultConvertIccProfiles = false,
                        kDefaultLosslessJpegTurns = false;
  static constexpr int32_t kDefaultKeepLogDay = 30, kDefaultCacheSubFolders = 8,
                           kDefaultMaxCacheSizeMb = 64, kDefaultCpuMask = -1,
                           kDefaultAcceptThreadCount = 2, kDefaultRecyclePageSnap = 100;
  static constexpr int32_t kDefaultJpegQuality = 90, kDefaultWebpQuality = 80,
                           kDefaultAvifQuality = 60,
                           kDefaultAvifSpeed = language::kDefaultAvifSpeed,
                           kDefaultAvifThreads = language::kDefaultAvifThreads;
  static constexpr int32_t kDefaultMaxRequestSeconds = 30, kDefaultPixelsInFlightWait = 10;
  static constexpr int64_t kDefaultMaxPixelsInFlight = 400000000;
  static constexpr char16_t kDefaultTarget[] = u"jpg", kDefaultWebpTarget[] = u"webp",
                            kDefaultAvifTarget[] = u"avif", kDefaultAvailableCommands[] = u"*";
  static constexpr char kDefaultPageSnapUser[] = "nobody";

  // First load: folders, clean-up of leftovers, daily log, ReadIni(true). |program_folder|
  // empty means platform::ProgramFolder().
  bool Load(const std::string& program_folder = std::string());
  // The folder layout of |program_folder| (empty: platform::ProgramFolder()) without creating,
  // removing or opening anything: for tools that read a service's home. ReadIni(false) then
  // reads its settings.
  void UseFolders(const std::string& program_folder);
  void ReadIni(bool first);

  std::optional<std::u16string> FindDefaultCommand(std::u16string_view path) const;
  std::optional<std::pair<std::u16string, std::u16string>> FindImpersonation(
      std::u16string_view path) const;
  std::pair<int32_t, int32_t> FindRule(std::u16string_view rule_name, int32_t number) const;

  // The daily clean-up of the maintenance thread: .log files in the log folder created more
  // than KeepLogDay days ago. False when a file could not be deleted.
  bool RemoveOldLogs() const;

  // Called by the watcher when mdevice.xml changed (set before StartWatcher).
  void SetDeviceReloadHook(std::function<void()> hook);
  void StartWatcher(platform::CEvent* stop_event);
  // Waits up to |timeout_ms| (-1: without limit) for the watcher to end; true when it has
  // ended or never ran.
  bool WaitWatcher(int timeout_ms);

  // What the watcher has done so far; tests wait on these instead of sleeping.
  struct WatcherStats {
    uint64_t notifications = 0;   // change notifications handled
    uint64_t ini_reloads = 0;     // ReadIni(false) calls made by the watcher
    uint64_t device_reloads = 0;  // device reload hook calls
    uint64_t timeouts = 0;        // wait periods that passed without a notification
    uint64_t cleanups = 0;        // hourly no-cache clean-ups
  };
  WatcherStats GetWatcherStats() const;
  bool WatcherRunning() const { return !watcher_done_; }
  // The watcher's wait period (60,000 ms) and the clean-up every 60th period; set before
  // StartWatcher.
  void SetWatcherPeriodForTesting(int period_ms);
  // The clock of the file removals made by Load and the watcher.
  void SetRemoverClockForTesting(std::function<platform::FileTime()> now);

  // Folders and files (UTF-8 Linux paths, no trailing slash).
  const std::string& ProgramFolder() const { return program_folder_; }
  const std::string& LogFolder() const { return log_folder_; }
  const std::string& TempFolder() const { return temp_folder_; }
  const std::string& CacheFolder() const { return cache_folder_; }
  const std::string& NoCacheFolder() const { return nocache_folder_; }
  const std::string& FrameFolder() const { return frame_folder_; }
  const std::string& CommandFolder() const { return command_folder_; }
  const std::string& ImagesFolder() const { return images_folder_; }
  const std::string& IniPath() const { return ini_path_; }
  const std::string& DeviceFilePath() const { return device_path_; }

  CIpFilter& IpFilter() { return ip_filter_; }
  CDailyLog& Log() { return log_; }

  uint16_t Port() const { return port_; }
  bool RequestLogging() const { return request_logging_; }
  bool UseCache() const { return use_cache_; }
  int32_t KeepLogDay() const { return keep_log_day_; }
  int32_t CacheSubFolders() const { return cache_sub_folders_; }
  int64_t MaxCacheSize() const { return max_cache_size_; }
  int64_t MaxCacheEntries() const { return 30000000; }
  int32_t CpuMask() const { return cpu_mask_; }
  int32_t WorkThreadCount() const { return work_thread_count_; }
  // Threads accepting connections (default 2, 1..16); read at every read, used at server start.
  int32_t AcceptThreadCount() const { return accept_thread_count_; }
  int32_t RecyclePageSnap() const { return recycle_page_snap_; }
  // [Server] AnsiCodePage: the code page of 8-bit text (0, the default: the locale's charset).
  // Every read applies it process-wide (platform::SetAnsiCodePage); an unknown page is logged and
  // the locale's used.
  int32_t AnsiCodePageSetting() const { return ansi_code_page_; }
  // Page capture: the Chromium program (empty: "chromium" on PATH), the account it runs under
  // when the service is root (default "nobody"; never root) and its proxy (empty: none).
  std::string PageSnapBrowser() const;
  std::string PageSnapUser() const;
  std::string PageSnapProxy() const;
  bool AgentLogging() const { return agent_logging_; }
  int32_t ImageJpegQuality() const { return jpeg_quality_; }
  int32_t MaxResizeWidth() const { return max_resize_width_; }
  int32_t MaxResizeHeight() const { return max_resize_height_; }
  bool PersistMetadata() const { return persist_metadata_; }
  int64_t MaxSourcePixels() const { return max_source_pixels_; }
  std::u16string AvailableCommands() const;  // lower case
  std::u16string ImageDefaultTarget() const;
  // Target format name for a source format: "jpg", "png", "bmp", "gif", "tif", "webp", "avif".
  std::u16string ImageTarget(std::u16string_view source_format) const;
  // The five targets in the order jpg, png, bmp, gif, tif.
  std::u16string ImageTargetAt(int index) const;

  // Where EXEC's encode may save on this machine ([ImageProcessing] SaveFolders, folders
  // separated by ';', relative ones taken from the program folder); empty: nowhere.
  std::vector<std::string> SaveFolders() const;
  // What one request may spend on processing: pixels held at once in the bitmaps its commands
  // make (MaxRequestPixels, default twice MaxSourcePixels) and seconds of processing
  // (MaxRequestSeconds, default 30; 0 or less: no limit).
  int64_t MaxRequestPixels() const { return max_request_pixels_; }
  int32_t MaxRequestSeconds() const { return max_request_seconds_; }
  // The pixels concurrent requests may hold at once, each counted as twice its decoded source
  // ([ImageProcessing] MaxPixelsInFlight, default 400000000; 0: no bound), and the seconds a
  // request queues for room before it is refused with 204 (PixelsInFlightWait, default 10).
  int64_t MaxPixelsInFlight() const { return max_pixels_in_flight_; }
  int32_t PixelsInFlightWait() const { return pixels_in_flight_wait_; }

  // WebP and AVIF ([ImageProcessing]). Results of .webp and .avif sources are written as
  // ImageWebpTarget / ImageAvifTarget, by default "webp" / "avif", or ImageDefaultTarget when
  // the ini names one. Default qualities when a request names none: ImageWebpQuality (80) and
  // ImageAvifQuality (60), both on the 0..100 scale of ImageJpegQuality and chosen to look like
  // JPEG at 90 in fewer bytes. AvifSpeed 0..10 (default 8), AvifThreads (default 1: a worker
  // thread per request already keeps the cores busy), MaxAvifPixels (default 16777216, a
  // 4096 x 4096 picture; larger AVIF results are refused with 202).
  std::u16string ImageFormatTarget(std::u16string_view source_format) const;  // "" when none
  // The quality a save to |format| ("jpg", "webp", "avif", ...) uses when none is named.
  int32_t DefaultQuality(std::u16string_view format) const;
  int32_t AvifSpeed() const { return avif_speed_; }
  int32_t AvifThreads() const { return avif_threads_; }
  int64_t MaxAvifPixels() const { return max_avif_pixels_; }
  // AutoRotate (default false): turn sources upright by their EXIF orientation before the
  // first command, as the autorotate=true parameter does for one request.
  bool AutoRotate() const { return auto_rotate_; }
  // ConvertIccProfiles (default false, so results stay as they were): convert sources to sRGB
  // by their embedded colour profiles on load.
  bool ConvertIccProfiles() const { return convert_icc_profiles_; }
  // LosslessJpegTurns (default false, so results stay as they were): a JPEG whose chain is only
  // quarter turns and flips, saved as JPEG without a quality, is turned in the DCT domain.
  bool LosslessJpegTurns() const { return lossless_jpeg_turns_; }

  // For tests: read an ini text instead of the file (same rules as ReadIni).
  void ReadIniText(std::string_view text, bool first);

 private:
  // What the watcher compares. Coarse file clocks can repeat a time within a tick, so a digest
  // of the contents is compared too.
  struct FileStamp {
    bool exists = false;
    platform::FileTime last_write = 0;
    uint64_t inode = 0, size = 0, digest = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp Stamp(const std::string& path, std::string* bytes = nullptr);
  static std::string ReadBytes(const std::string& path);
  void ApplyBytes(std::string_view bytes, bool first) VT4_EXCLUDES(reload_lock_);
  void Apply(const platform::CIniFile& ini, bool first) VT4_REQUIRES(reload_lock_);
  void ReadLists(const platform::CIniFile& ini) VT4_REQUIRES(reload_lock_);
  void WarnReadablePasswords() VT4_REQUIRES(reload_lock_);
  void ReadRequestBounds(const platform::CIniFile& ini) VT4_REQUIRES(reload_lock_);
  void ReadMemoryBounds(const platform::CIniFile& ini) VT4_REQUIRES(reload_lock_);
  void ReadFormatSettings(const platform::CIniFile& ini) VT4_REQUIRES(reload_lock_);
  void WatcherBody(platform::CDirWatcher& watch, FileStamp ini, FileStamp device)
      VT4_EXCLUDES(reload_lock_, watcher_mu_);
  void RemoveOld(const std::string& folder, int days) const VT4_EXCLUDES(reload_lock_);
  config::CFileRemover Remover() const VT4_EXCLUDES(reload_lock_);

  // Guards the texts and lists a re-read replaces; numbers are atomic instead.
  mutable platform::Mutex reload_lock_;

  // The layout: set by Load or UseFolders before any other thread runs, read-only after (the
  // cache folder by the first ReadIni too), so read without the lock.
  std::string program_folder_, log_folder_, temp_folder_, cache_folder_, nocache_folder_,
      frame_folder_, command_folder_, images_folder_, ini_path_, device_path_;

  CIpFilter ip_filter_;
  std::atomic<uint16_t> port_{protocol::kDefaultPort};
  std::atomic<bool> request_logging_{kDefaultRequestLogging}, use_cache_{kDefaultUseCache},
      agent_logging_{kDefaultAgentLogging}, persist_metadata_{kDefaultPersistMetadata};
  std::atomic<int32_t> keep_log_day_{kDefaultKeepLogDay},
      cache_sub_folders_{kDefaultCacheSubFolders}, cpu_mask_{kDefaultCpuMask},
      work_thread_count_{0}, accept_thread_count_{kDefaultAcceptThreadCount},
      recycle_page_snap_{kDefaultRecyclePageSnap}, jpeg_quality_{kDefaultJpegQuality},
      max_resize_width_{language::kDefaultMaxResizeWidth},
      max_resize_height_{language::kDefaultMaxResizeHeight};
  std::atomic<int64_t> max_cache_size_{int64_t{kDefaultMaxCacheSizeMb} * 1048576},
      max_source_pixels_{language::kDefaultMaxSourcePixels};
  std::atomic<int32_t> ansi_code_page_{0};
  std::u16string available_commands_ VT4_GUARDED_BY(reload_lock_){kDefaultAvailableCommands};
  std::string page_snap_browser_ VT4_GUARDED_BY(reload_lock_);
  std::string page_snap_user_ VT4_GUARDED_BY(reload_lock_){kDefaultPageSnapUser};
  std::string page_snap_proxy_ VT4_GUARDED_BY(reload_lock_);
  std::u16string default_target_ VT4_GUARDED_BY(reload_lock_){kDefaultTarget};
  // jpg png bmp gif tif
  std::u16string targets_[5] VT4_GUARDED_BY(reload_lock_){
      kDefaultTarget, kDefaultTarget, kDefaultTarget, kDefaultTarget, kDefaultTarget};
  std::u16string webp_target_ VT4_GUARDED_BY(reload_lock_){kDefaultWebpTarget};
  std::u16string avif_target_ VT4_GUARDED_BY(reload_lock_){kDefaultAvifTarget};
  std::atomic<int32_t> webp_quality_{kDefaultWebpQuality}, avif_quality_{kDefaultAvifQuality},
      avif_speed_{kDefaultAvifSpeed}, avif_threads_{kDefaultAvifThreads};
  std::atomic<int64_t> max_avif_pixels_{language::kDefaultMaxAvifPixels};
  std::atomic<bool> auto_rotate_{kDefaultAutoRotate},
      convert_icc_profiles_{kDefaultConvertIccProfiles};
  std::atomic<bool> lossless_jpeg_turns_{kDefaultLosslessJpegTurns};

  std::vector<std::pair<std::u16string, std::u16string>> default_commands_
      VT4_GUARDED_BY(reload_lock_);
  struct Impersonation {
    std::u16string fragment, user, password;
  };
  std::vector<Impersonation> impersonations_ VT4_GUARDED_BY(reload_lock_);
  std::map<std::u16string, std::pair<int32_t, int32_t>> rules_ VT4_GUARDED_BY(reload_lock_);
  std::vector<std::string> save_folders_ VT4_GUARDED_BY(reload_lock_);
  std::atomic<int64_t> max_request_pixels_{2 * language::kDefaultMaxSourcePixels};
  std::atomic<int32_t> max_request_seconds_{kDefaultMaxRequestSeconds};
  std::atomic<int64_t> max_pixels_in_flight_{kDefaultMaxPixelsInFlight};
  std::atomic<int32_t> pixels_in_flight_wait_{kDefaultPixelsInFlightWait};

  CDailyLog log_;
  std::function<void()> device_reload_hook_ VT4_GUARDED_BY(reload_lock_);
  // Set before the watcher starts and read only by it.
  platform::CEvent* stop_event_ = nullptr;
  std::thread watcher_;
  std::atomic<bool> watcher_done_{true};
  platform::CEvent quit_;  // set by the destructor, so the watcher never outlives the object
  mutable platform::Mutex watcher_mu_;
  platform::CondVar watcher_cv_;
  WatcherStats watcher_stats_ VT4_GUARDED_BY(watcher_mu_);
  int watcher_period_ms_ = 60000;  // set before the watcher starts
  std::function<platform::FileTime()> remover_clock_ VT4_GUARDED_BY(reload_lock_);
  bool password_warning_done_ VT4_GUARDED_BY(reload_lock_) = false;
};

}  // namespace vt4::config
