/*
 * Holds the service's settings, read from an ini file, and the folders that go with them. Load
 * sets the paths, creates the folders, clears leftovers and reads the ini once; StartWatcher then
 * runs a thread that applies the ini again after a change and calls a hook when the device file
 * changes. Both ways end in Apply, which runs under reload_lock_. The text and list lookups here
 * return copies taken under the same lock, so a reload cannot change a value while its caller uses
 * it.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "language/tokenizer.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "config/file_remover.h"

namespace vt4::config {

namespace {

constexpr char kIniName[] = "vintor4.ini";
constexpr char kDeviceName[] = "mdevice.xml";

constexpr char16_t kServer[] = u"Server";
constexpr char16_t kImaging[] = u"ImageProcessing";
constexpr size_t kMaxPath = 260;
constexpr int kCleanupEvery = 60;  // wait periods between no-cache clean-ups

std::string Utf8(std::u16string_view s) { return platform::ToUtf8(s); }

// A lone "/" stays, so the root folder does not turn into an empty path; "/data//" becomes
// "/data".
std::string StripSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Only the word true, in any letter case, counts as true. A key set to 1 or yes reads as false
// even where def is true, since def stands in only for a missing key.
bool ReadBool(const platform::CIniFile& ini, std::u16string_view section, std::u16string_view key,
              bool def) {
  return platform::EqualsNoCaseAscii(ini.GetString(section, key, def ? u"true" : u"false", 255),
                                     u"true");
}

// Decimal with optional leading blanks and sign; anything else reads as 0, as atoi does.
int32_t ReadNumber(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  // Unsigned, because it wraps on overflow where signed arithmetic would be undefined. For "-12" v
  // reaches 12, and 0 - 12 converts to -12.
  uint32_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) v = v * 10 + (s[i] - u'0');
  return static_cast<int32_t>(neg ? 0u - v : v);
}

std::u16string KeyName(const char16_t* prefix, int n) {
  std::u16string k(prefix);
  k += platform::FromUtf8(std::to_string(n));
  return k;
}

}  // namespace

CServiceConfig::CServiceConfig() = default;

CServiceConfig::~CServiceConfig() {
  // The watcher waits on quit_ as well as on its stop event, so this ends it even if nobody
  // signalled the other. The log closes after the join, because the thread may still write to it.
  quit_.Set();
  // Joined without limit: a watcher left running would touch freed memory.
  if (watcher_.joinable()) watcher_.join();
  log_.Close();
}

void CServiceConfig::UseFolders(const std::string& program_folder) {
  // Only names are put together here, all from the one program folder; Load creates the folders.
  program_folder_ =
      StripSlashes(program_folder.empty() ? platform::ProgramFolder() : program_folder);
  log_folder_ = platform::JoinPath(program_folder_, "LogFiles");
  temp_folder_ = platform::JoinPath(program_folder_, "TempFiles");
  cache_folder_ = platform::JoinPath(program_folder_, "Cache");
  nocache_folder_ = platform::JoinPath(cache_folder_, "nocache");
  frame_folder_ = platform::JoinPath(program_folder_, "Frame");
  command_folder_ = platform::JoinPath(program_folder_, "Command");
  images_folder_ = platform::JoinPath(command_folder_, "Images");
  ini_path_ = platform::JoinPath(program_folder_, kIniName);
  device_path_ = platform::JoinPath(program_folder_, kDeviceName);
}

bool CServiceConfig::Load(const std::string& program_folder) {
  UseFolders(program_folder);
  // Parents stand before their children in this list: Cache before nocache, Command before Images.
  for (const std::string* f : {&log_folder_, &temp_folder_, &cache_folder_, &nocache_folder_,
                               &frame_folder_, &command_folder_, &images_folder_})
    platform::MakeFolder(*f);
  // What an earlier run left behind.
  RemoveOld(temp_folder_, 0);
  RemoveOld(nocache_folder_, 0);
  // Opened before the ini is read, because applying the settings can write warnings to the log.
  log_.Open(log_folder_);
  ReadIni(true);
  return true;
}

config::CFileRemover CServiceConfig::Remover() const {
  // The lock is held only while the remover is made. The deleting happens on the returned object
  // without it, so lookups do not wait for the disk.
  platform::MutexLock g(reload_lock_);
  return config::CFileRemover(remover_clock_);
}

void CServiceConfig::RemoveOld(const std::string& folder, int days) const {
  Remover().Remove(folder, "*.*", days);
}

bool CServiceConfig::RemoveOldLogs() const {
  // No log folder means that no layout was loaded; having nothing to remove counts as success.
  if (log_folder_.empty()) return true;
  return Remover().Remove(log_folder_, "*.log", keep_log_day_);
}

std::string CServiceConfig::ReadBytes(const std::string& path) {
  // Bounded, so a huge or endless file cannot take the memory.
  constexpr size_t kMaxIniBytes = 16u << 20;
  std::string bytes;
  platform::ReadRegularFile(path, kMaxIniBytes, &bytes);
  return bytes;
}

void CServiceConfig::ReadIni(bool first) { ApplyBytes(ReadBytes(ini_path_), first); }

void CServiceConfig::ApplyBytes(std::string_view bytes, bool first) {
  // The file is read and parsed before the lock is taken, so lookups never wait on the disk.
  platform::CIniFile ini;
  ini.LoadText(bytes);
  platform::MutexLock g(reload_lock_);
  Apply(ini, first);
  // Still under the lock, since it goes through the impersonation entries that Apply has just
  // filled.
  WarnReadablePasswords();
}

// Takes the settings from text in memory and leaves out the password warning, which is about the
// permissions of the file on disk.
void CServiceConfig::ReadIniText(std::string_view text, bool first) {
  platform::CIniFile ini;
  ini.LoadText(text);
  platform::MutexLock g(reload_lock_);
  Apply(ini, first);
}

// The caller must hold reload_lock_. The settings are assigned in an order that matters in places,
// because some serve as the fallback or the base of later ones.
void CServiceConfig::Apply(const platform::CIniFile& ini, bool first) {
  // A number too large for a port is cut to its low 16 bits: 65616 becomes 80.
  port_ = static_cast<uint16_t>(ini.GetInt(kServer, u"Port", protocol::kDefaultPort) & 0xFFFF);

  // First, so that the conversions below already use it. A unit started under the C locale
  // has no charset to go by; the setting names the page its clients write in.
  ansi_code_page_ = ini.GetInt(kServer, u"AnsiCodePage", 0);
  if (!platform::SetAnsiCodePage(static_cast<uint32_t>(ansi_code_page_.load()))) {
    log_.WriteMessage("# AnsiCodePage %d is not a known code page; the locale's is used.\r\n",
                      ansi_code_page_.load());
    platform::SetAnsiCodePage(0);
  }

  {
    std::u16string permit = ini.GetString(kServer, u"AccessPermit", u"127.0.0.1;", 4095);
    std::vector<std::string> texts;
    language::CTokenizer tok(permit, u";");
    std::u16string field;
    // A field longer than 31 characters ends the list; the filter keeps at most 64 entries.
    while (tok.Next(&field, 32, true)) texts.push_back(platform::ToAnsi(field));
    ip_filter_.Replace(texts);
  }

  request_logging_ = ReadBool(ini, kServer, u"RequestLogging", kDefaultRequestLogging);
  use_cache_ = ReadBool(ini, kServer, u"UseCache", kDefaultUseCache);
  keep_log_day_ = ini.GetInt(kServer, u"KeepLogDay", kDefaultKeepLogDay);

  // The cache path and its sub-folders are settled by the first read; a reload does not look at
  // these keys, so a change to them waits for the next start.
  if (first) {
    std::u16string cache_path = ini.GetString(kServer, u"CachePath", u"", 4095);
    // Without a loaded layout (tests, fuzzing) nothing is created anywhere.
    if (!cache_path.empty() && !program_folder_.empty()) {
      std::string path = StripSlashes(Utf8(cache_path));
      // A relative path is taken from the program folder, not from wherever the service was
      // started (systemd starts it in /).
      if (path.empty() || path[0] != '/') path = platform::JoinPath(program_folder_, path);
      int err = 0;
      // The switch happens only when the folder can be made; otherwise the Cache folder under the
      // program folder stays in use.
      if (platform::MakeFolder(path, &err)) {
        // nocache_folder_ was set by UseFolders and does not move along with it.
        cache_folder_ = path;
      } else {
        log_.WriteMessage("# Cannot create a directory specified by ServerCachePath (%u).\r\n",
                          platform::WinErrorFromErrno(err));
      }
    }
    cache_sub_folders_ = ini.GetInt(kServer, u"CacheSubFolders", kDefaultCacheSubFolders);
    // The names hold four digits; more folders than that cannot be told apart. Without a
    // loaded layout there is no cache folder to create them in.
    const int32_t n = cache_folder_.empty() ? 0 : std::min<int32_t>(cache_sub_folders_, 10000);
    char name[32];
    for (int32_t i = 0; i < n; ++i) {
      // At the bound of 10000 the names run from cache0000 to cache9999. A count of zero or less
      // creates none.
      snprintf(name, sizeof name, "cache%04d", i);
      platform::MakeFolder(platform::JoinPath(cache_folder_, name));
    }
  }

  // Widened to 64 bits before multiplying, so 4096 megabytes give 4294967296 bytes, which 32 bits
  // could not hold. Anything under 4 megabytes, 0 included, is raised to 4194304 bytes. A negative
  // number, read as unsigned, becomes a very large size.
  const uint32_t megabytes =
      static_cast<uint32_t>(ini.GetInt(kServer, u"MaxCacheSize", kDefaultMaxCacheSizeMb));
  max_cache_size_ = std::max<int64_t>(static_cast<int64_t>(megabytes) * 1048576, 4194304);
  cpu_mask_ = ini.GetInt(kServer, u"CpuMask", kDefaultCpuMask);
  work_thread_count_ = ini.GetInt(kServer, u"WorkThreadCount", 0);
  // Workers that finish a request accept the next connection themselves; the accept threads
  // take what arrives while every worker is busy.
  accept_thread_count_ =
      std::clamp(ini.GetInt(kServer, u"AcceptThreadCount", kDefaultAcceptThreadCount), 1, 16);
  recycle_page_snap_ = ini.GetInt(kServer, u"RecyclePageSnap", kDefaultRecyclePageSnap);
  page_snap_browser_ = Utf8(ini.GetString(kServer, u"PageSnapBrowser", u"", 4095));
  page_snap_user_ =
      Utf8(ini.GetString(kServer, u"PageSnapUser", platform::FromUtf8(kDefaultPageSnapUser), 255));
  page_snap_proxy_ = Utf8(ini.GetString(kServer, u"PageSnapProxy", u"", 1023));
  agent_logging_ = ReadBool(ini, kServer, u"AgentLogging", kDefaultAgentLogging);

  // Read before the keys of the single formats, as it is their fallback: with ImageDefaultTarget
  // set to png and no ImageGifTarget, the gif entry becomes png.
  default_target_ = ini.GetString(kImaging, u"ImageDefaultTarget", kDefaultTarget, 15);
  // The position in this array is the index that ImageTarget works out, from 0 for JPEG to 4 for
  // TIFF, so the two must change together.
  static constexpr const char16_t* kTargetKeys[5] = {u"ImageJpegTarget", u"ImagePngTarget",
                                                     u"ImageBmpTarget", u"ImageGifTarget",
                                                     u"ImageTifTarget"};
  for (int i = 0; i < 5; ++i)
    targets_[i] = ini.GetString(kImaging, kTargetKeys[i], default_target_, 15);
  jpeg_quality_ = ini.GetInt(kImaging, u"ImageJpegQuality", kDefaultJpegQuality);
  max_resize_width_ = ini.GetInt(kImaging, u"MaxResizeWidth", language::kDefaultMaxResizeWidth);
  max_resize_height_ = ini.GetInt(kImaging, u"MaxResizeHeight", language::kDefaultMaxResizeHeight);
  // Kept in lower case, so anything compared with it has to be lowered as well.
  available_commands_ = platform::LowerAscii(
      ini.GetString(kImaging, u"AvailableCommands", kDefaultAvailableCommands, 2047));
  persist_metadata_ = ReadBool(ini, kImaging, u"PersistMetadata", kDefaultPersistMetadata);

  ReadLists(ini);
  ReadRequestBounds(ini);
  ReadMemoryBounds(ini);
  ReadFormatSettings(ini);
}

void CServiceConfig::ReadFormatSettings(const platform::CIniFile& ini) {
  // A named ImageDefaultTarget is the operator's choice for every source format.
  const bool named_default = !ini.GetString(kImaging, u"ImageDefaultTarget", u"", 15).empty();
  // named_default comes from a read with an empty fallback, because default_target_ alone cannot
  // show whether the key was there. With ImageDefaultTarget set to png, webp and avif sources
  // become png unless their own keys say otherwise; without it the built-in target of each
  // applies.
  webp_target_ =
      ini.GetString(kImaging, u"ImageWebpTarget",
                    named_default ? default_target_ : std::u16string(kDefaultWebpTarget), 15);
  avif_target_ =
      ini.GetString(kImaging, u"ImageAvifTarget",
                    named_default ? default_target_ : std::u16string(kDefaultAvifTarget), 15);
  webp_quality_ = ini.GetInt(kImaging, u"ImageWebpQuality", kDefaultWebpQuality);
  avif_quality_ = ini.GetInt(kImaging, u"ImageAvifQuality", kDefaultAvifQuality);
  avif_speed_ = std::clamp(ini.GetInt(kImaging, u"AvifSpeed", kDefaultAvifSpeed), 0, 10);
  avif_threads_ = std::clamp(ini.GetInt(kImaging, u"AvifThreads", kDefaultAvifThreads), 1, 64);
  // Zero or a negative number brings back the built-in bound; it does not lift it.
  const int32_t avif_pixels =
      ini.GetInt(kImaging, u"MaxAvifPixels", int32_t{language::kDefaultMaxAvifPixels});
  max_avif_pixels_ = avif_pixels > 0 ? avif_pixels : language::kDefaultMaxAvifPixels;
  auto_rotate_ = ReadBool(ini, kImaging, u"AutoRotate", kDefaultAutoRotate);
  convert_icc_profiles_ =
      ReadBool(ini, kImaging, u"ConvertIccProfiles", kDefaultConvertIccProfiles);
  lossless_jpeg_turns_ = ReadBool(ini, kImaging, u"LosslessJpegTurns", kDefaultLosslessJpegTurns);
}

// Answers only for the two formats that have no place in targets_. For others the empty text tells
// ImageTarget to go on to the default target.
std::u16string CServiceConfig::ImageFormatTarget(std::u16string_view source_format) const {
  platform::MutexLock g(reload_lock_);
  if (platform::EqualsNoCaseAscii(source_format, u"webp")) return webp_target_;
  if (platform::EqualsNoCaseAscii(source_format, u"avif")) return avif_target_;
  return {};
}

int32_t CServiceConfig::DefaultQuality(std::u16string_view format) const {
  if (platform::EqualsNoCaseAscii(format, u"webp")) return webp_quality_;
  if (platform::EqualsNoCaseAscii(format, u"avif")) return avif_quality_;
  // Formats without a quality of their own, unknown names included, get the JPEG value.
  return jpeg_quality_;
}

// The pixels of concurrent requests. 400 million (1.6 GB of bitmaps): two requests on the
// largest source MaxSourcePixels allows, or sixteen full decodes of 12-megapixel photos, run at
// once; more queue instead of taking the machine's memory.
void CServiceConfig::ReadMemoryBounds(const platform::CIniFile& ini) {
  const int32_t pixels =
      ini.GetInt(kImaging, u"MaxPixelsInFlight", int32_t{kDefaultMaxPixelsInFlight});
  // Unlike the source bound, a number of zero or less is kept as 0 here; the default serves only a
  // missing key.
  max_pixels_in_flight_ = pixels > 0 ? pixels : 0;
  pixels_in_flight_wait_ =
      std::max(ini.GetInt(kImaging, u"PixelsInFlightWait", kDefaultPixelsInFlightWait), 0);
}

// Saves on this machine and the working bound of a request.
void CServiceConfig::ReadRequestBounds(const platform::CIniFile& ini) {
  const int32_t source_pixels =
      ini.GetInt(kImaging, u"MaxSourcePixels", int32_t{language::kDefaultMaxSourcePixels});
  max_source_pixels_ = source_pixels > 0 ? source_pixels : language::kDefaultMaxSourcePixels;
  // Twice the source bound: one operation on the largest source allowed can hold its working
  // copy and its result at once (a quarter turn of it, say), and no more.
  const int32_t request_pixels = ini.GetInt(kImaging, u"MaxRequestPixels", 0);
  // Built on max_source_pixels_, which must therefore be set first. A positive number in the ini
  // wins, even one below the source bound.
  max_request_pixels_ = request_pixels > 0 ? int64_t{request_pixels} : 2 * max_source_pixels_;
  max_request_seconds_ = ini.GetInt(kImaging, u"MaxRequestSeconds", kDefaultMaxRequestSeconds);

  std::vector<std::string> folders;
  const std::u16string list = ini.GetString(kImaging, u"SaveFolders", u"", 4095);
  language::CTokenizer tok(list, u";");  // keeps a view of the text
  std::u16string field;
  while (tok.Next(&field, 4096, true)) {
    // With the program folder /opt/app, the list "out;/srv/img/" gives /opt/app/out and /srv/img.
    std::string path = StripSlashes(Utf8(field));
    if (path.empty()) continue;
    if (path[0] != '/') {
      if (program_folder_.empty()) continue;  // no layout: nothing to take it from
      path = platform::JoinPath(program_folder_, path);
    }
    folders.push_back(std::move(path));
  }
  // Collected aside and moved in as a whole, so a folder taken out of the ini is gone after a
  // reload.
  save_folders_ = std::move(folders);
}

std::vector<std::string> CServiceConfig::SaveFolders() const {
  platform::MutexLock g(reload_lock_);
  return save_folders_;
}

void CServiceConfig::ReadLists(const platform::CIniFile& ini) {
  // The three lists are filled by appending, so they are emptied first. Lookups do not see them
  // half filled, because the caller of Apply holds reload_lock_.
  default_commands_.clear();
  impersonations_.clear();
  rules_.clear();

  for (int i = 0; i < 32; ++i) {
    std::u16string v = ini.GetString(u"DefaultCommand", KeyName(u"Command", i), u"", 4095);
    size_t semi = v.find(u';');
    if (semi == std::u16string::npos) continue;  // no command part: not an entry
    // Only the first semicolon splits, so the command may hold more of them: "/Photos;a;b" gives
    // the fragment "/photos" and the command "a;b". The fragment is lowered for matching, while
    // the command keeps its letter case.
    default_commands_.emplace_back(platform::LowerAscii(std::u16string_view(v).substr(0, semi)),
                                   v.substr(semi + 1));
  }

  for (int i = 0; i < 16; ++i) {
    std::u16string v = ini.GetString(u"Impersonation", KeyName(u"Impersonate", i), u"", 4095);
    if (v.empty()) continue;
    language::CTokenizer tok(v, u";");
    std::u16string fields[3];
    bool too_long = false;
    for (auto& f : fields) {
      // Next returns false both at the end of the text and at a field that is too long; text left
      // in f tells the second case from the first. An entry that ends early keeps its remaining
      // fields empty.
      if (tok.Next(&f, 1024, true)) continue;
      // A field cut at 1023 characters would name a wrong account or password.
      too_long = !f.empty();
      break;
    }
    if (too_long) continue;
    // The fragment alone is lowered; account and password must stay as written.
    impersonations_.push_back({platform::LowerAscii(fields[0]), fields[1], fields[2]});
  }

  for (int i = 0; i < 32; ++i) {
    // One line can hold several sizes of a rule: "Small 1:100,80 2:200,160" gives small_1 with 100
    // and 80, and small_2 with 200 and 160.
    std::u16string v = ini.GetString(u"ThumbnailRule", KeyName(u"Rule", i), u"", 4095);
    language::CTokenizer tok(v, u"; \t");
    std::u16string name;
    if (!tok.Next(&name, 128, true) || name.empty()) continue;
    name = platform::LowerAscii(name);
    std::u16string field;
    while (tok.Next(&field, 128, true)) {
      language::CTokenizer parts(field, u":, \t");
      std::u16string part[3];
      // Parts that are missing stay empty and read as 0, so "3:100" gives 100 and 0.
      for (auto& p : part)
        if (!parts.Next(&p, 128)) break;
      std::u16string key = name + u"_" + platform::FromUtf8(std::to_string(ReadNumber(part[0])));
      // emplace leaves an existing key alone, so of two rules with the same name and number the
      // first one counts.
      rules_.emplace(platform::LowerAscii(key),
                     std::make_pair(ReadNumber(part[1]), ReadNumber(part[2])));
    }
  }
}

void CServiceConfig::WarnReadablePasswords() {
  // The flag is set only when the warning is written. Reloads do not repeat it, yet a password
  // added to the ini later is still reported.
  if (password_warning_done_ || ini_path_.empty()) return;
  bool password = false;
  for (const auto& e : impersonations_) password = password || !e.password.empty();
  struct stat st {};
  // Only the read bit for other accounts is tested; access by the file's group gives no warning.
  if (!password || stat(ini_path_.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return;
  password_warning_done_ = true;
  log_.WriteMessage(
      "# Warning: %s holds impersonation passwords and is readable by other accounts.\r\n",
      ini_path_.c_str());
}

std::optional<std::u16string> CServiceConfig::FindDefaultCommand(std::u16string_view path) const {
  // A path longer than 260 characters is looked up as an empty text, which only an entry with an
  // empty fragment can match. Lowering comes before the lock to keep the locked part short.
  std::u16string lowered = path.size() > kMaxPath ? std::u16string() : platform::LowerAscii(path);
  platform::MutexLock g(reload_lock_);
  // The first match wins, in the order of the key numbers, so a narrow fragment needs a lower
  // number than a wider one that also fits. An empty fragment fits any path.
  for (const auto& [fragment, command] : default_commands_)
    if (lowered.find(fragment) != std::u16string::npos) return command;
  return std::nullopt;
}

std::optional<std::pair<std::u16string, std::u16string>> CServiceConfig::FindImpersonation(
    std::u16string_view path) const {
  std::u16string lowered = path.size() > kMaxPath ? std::u16string() : platform::LowerAscii(path);
  platform::MutexLock g(reload_lock_);
  // Matched the same way as the default commands. An entry without an account still returns a
  // pair, of empty texts, whereas nullopt means that no entry fits.
  for (const auto& e : impersonations_)
    if (lowered.find(e.fragment) != std::u16string::npos) return std::make_pair(e.user, e.password);
  return std::nullopt;
}

std::pair<int32_t, int32_t> CServiceConfig::FindRule(std::u16string_view rule_name,
                                                     int32_t number) const {
  // Must build the key just as ReadLists does: "Small" and 2 give small_2. An unknown rule returns
  // 0 and 0, the same as a rule written without sizes.
  std::u16string key = platform::LowerAscii(rule_name);
  key += u"_";
  key += platform::FromUtf8(std::to_string(number));
  platform::MutexLock g(reload_lock_);
  auto it = rules_.find(key);
  return it == rules_.end() ? std::make_pair(0, 0) : it->second;
}

std::u16string CServiceConfig::AvailableCommands() const {
  platform::MutexLock g(reload_lock_);
  return available_commands_;
}

std::string CServiceConfig::PageSnapBrowser() const {
  platform::MutexLock g(reload_lock_);
  return page_snap_browser_;
}

std::string CServiceConfig::PageSnapUser() const {
  platform::MutexLock g(reload_lock_);
  return page_snap_user_;
}

std::string CServiceConfig::PageSnapProxy() const {
  platform::MutexLock g(reload_lock_);
  return page_snap_proxy_;
}

std::u16string CServiceConfig::ImageDefaultTarget() const {
  platform::MutexLock g(reload_lock_);
  return default_target_;
}

std::u16string CServiceConfig::ImageTargetAt(int index) const {
  platform::MutexLock g(reload_lock_);
  // ImageTarget passes -1 for a format that has no entry of its own.
  if (index < 0 || index >= 5) return default_target_;
  return targets_[index];
}

std::u16string CServiceConfig::ImageTarget(std::u16string_view source_format) const {
  std::u16string f = platform::LowerAscii(source_format);
  // An extension may come with its dot, so ".JPG" and "jpg" end at the same index.
  if (!f.empty() && f.front() == u'.') f.erase(0, 1);
  int index = -1;
  if (f == u"jpg" || f == u"jpeg" || f == u"jpe")
    index = 0;
  else if (f == u"png")
    index = 1;
  else if (f == u"bmp")
    index = 2;
  else if (f == u"gif")
    index = 3;
  else if (f == u"tif" || f == u"tiff")
    index = 4;
  if (index < 0) {
    // This helper and ImageTargetAt each take reload_lock_ themselves, so it is not held here.
    std::u16string other = ImageFormatTarget(f);
    if (!other.empty()) return other;
  }
  return ImageTargetAt(index);
}

// The hook runs on the watcher's thread, so what it touches needs its own locking.
void CServiceConfig::SetDeviceReloadHook(std::function<void()> hook) {
  platform::MutexLock g(reload_lock_);
  device_reload_hook_ = std::move(hook);
}

void CServiceConfig::SetWatcherPeriodForTesting(int period_ms) { watcher_period_ms_ = period_ms; }

void CServiceConfig::SetRemoverClockForTesting(std::function<platform::FileTime()> now) {
  platform::MutexLock g(reload_lock_);
  remover_clock_ = std::move(now);
}

CServiceConfig::WatcherStats CServiceConfig::GetWatcherStats() const {
  platform::MutexLock g(watcher_mu_);
  return watcher_stats_;
}

void CServiceConfig::StartWatcher(platform::CEvent* stop_event) {
  // A thread that has ended but was not joined still counts as joinable, so a new watcher can
  // start only after WaitWatcher has joined the old one.
  if (watcher_.joinable()) return;
  // Only the pointer is kept: the event must live until the watcher has been joined.
  stop_event_ = stop_event;
  // The watch is set up before returning, so no change after this call is missed.
  auto watch = std::make_unique<platform::CDirWatcher>(
      program_folder_.c_str(), std::vector<std::string>{kIniName, kDeviceName});
  if (!watch->Valid()) return;  // the service runs on without re-reads
  // Noted after the watch exists, so a change in between is not missed.
  FileStamp ini = Stamp(ini_path_);
  FileStamp device = Stamp(device_path_);
  // Cleared before the thread starts. Done afterwards, it could wipe out the mark of a thread that
  // has already ended, and WaitWatcher would then wait without end.
  watcher_done_ = false;
  // The thread owns the watch and works on its own copies of the stamps, so these need no lock.
  watcher_ = std::thread([this, w = std::move(watch), ini, device] {
    WatcherBody(*w, ini, device);
    platform::MutexLock g(watcher_mu_);
    watcher_done_ = true;
    watcher_cv_.NotifyAll();
  });
}

// A negative time waits without limit. False means that the thread is still running and has not
// been joined, so the call can be repeated.
bool CServiceConfig::WaitWatcher(int timeout_ms) {
  {
    platform::MutexLock g(watcher_mu_);
    auto done = [this] { return watcher_done_.load(); };
    if (timeout_ms < 0)
      watcher_cv_.Wait(watcher_mu_, done);
    else if (!watcher_cv_.WaitFor(watcher_mu_, std::chrono::milliseconds(timeout_ms), done))
      return false;
  }
  // watcher_done_ is set as the thread's last work, so this join takes hardly any time.
  if (watcher_.joinable()) watcher_.join();
  return true;
}

CServiceConfig::FileStamp CServiceConfig::Stamp(const std::string& path, std::string* bytes) {
  platform::FileInfo fi = platform::StatFile(path);
  FileStamp s;
  // A missing file gives the empty stamp and leaves bytes untouched.
  if (!fi.exists) return s;
  s.exists = true;
  s.last_write = fi.last_write;
  s.inode = fi.inode;
  s.size = fi.size;
  std::string read = ReadBytes(path);
  // The digest tells two contents apart even when size and time are the same, as after a quick
  // rewrite.
  s.digest = std::hash<std::string_view>()(read);
  // These are the very bytes the digest was made from, so the settings WatcherBody applies belong
  // to the stamp it keeps. Reading the file a second time could break that.
  if (bytes) *bytes = std::move(read);
  return s;
}

void CServiceConfig::WatcherBody(platform::CDirWatcher& watch, FileStamp ini, FileStamp device) {
  // Without a stop event quit_ stands in the list twice, which keeps the watch at position 2.
  const int stop_fd = stop_event_ ? stop_event_->fd() : quit_.fd();
  uint64_t periods = 0;
  for (;;) {
    int r = platform::WaitAnyReadable({stop_fd, quit_.fd(), watch.fd()}, watcher_period_ms_);
    // 0 and 1 are the positions of the two stop descriptors in the list, while -1 below stands for
    // a period that ran out.
    if (r == 0 || r == 1 || r == -2) break;
    if (r == -1) {
      // Every 60th period that runs out starts a clean-up. Wake-ups by a change in the folder are
      // not counted, so a busy folder puts it off.
      bool cleanup = ++periods % kCleanupEvery == 0;
      if (cleanup) RemoveOld(nocache_folder_, 1);
      platform::MutexLock g(watcher_mu_);
      ++watcher_stats_.timeouts;
      if (cleanup) ++watcher_stats_.cleanups;
      continue;
    }
    if (!watch.Drain()) {
      // Another file of the folder: the ini may be half-written just now, so it is not read.
      platform::MutexLock g(watcher_mu_);
      ++watcher_stats_.notifications;
      continue;
    }
    bool ini_changed = false, device_changed = false;
    std::string bytes;
    // Both files are checked after a notice, whichever of them caused it; comparing stamps keeps
    // the unchanged one from being loaded again.
    FileStamp now = Stamp(ini_path_, &bytes);
    // A file that is gone for the moment, as while an editor replaces it, is passed over: the old
    // settings and the old stamp stay until it is back.
    if (now.exists && !(now == ini)) {
      ApplyBytes(bytes, false);
      ini = now;
      ini_changed = true;
    }
    now = Stamp(device_path_);
    if (now.exists && !(now == device)) {
      std::function<void()> hook;
      {
        platform::MutexLock g(reload_lock_);
        // Copied under the lock, so SetDeviceReloadHook may replace the member while this copy
        // runs.
        hook = device_reload_hook_;
      }
      // Called without the reload lock: the detector takes its own lock.
      if (hook) hook();
      device = now;
      device_changed = true;
    }
    // Counted after the work is done, so whoever sees a reload counter rise finds the new settings
    // already in force.
    platform::MutexLock g(watcher_mu_);
    ++watcher_stats_.notifications;
    if (ini_changed) ++watcher_stats_.ini_reloads;
    if (device_changed) ++watcher_stats_.device_reloads;
  }
}

}  // namespace vt4::config
