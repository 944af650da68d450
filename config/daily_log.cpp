#include "config/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace vt4::config {

namespace {

constexpr size_t kMaxText = 1023;  // formatted text, like a buffer of 1024
constexpr char kInvalid[] = "Invalid log data\r\n";

bool Plain(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '\\'; }

// True when the text is written as it stands: only plain bytes before a final CR LF.
bool NeedsNoEscape(const char* text, size_t n) {
  if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') n -= 2;
  for (size_t i = 0; i < n; ++i)
    if (!Plain(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool SameDay(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

CDailyLog::CDailyLog() = default;

CDailyLog::~CDailyLog() { Close(); }

void CDailyLog::SetClockForTesting(Clock clock) {
  platform::WriterLock g(lock_);
  clock_ = std::move(clock);
}

std::tm CDailyLog::Now() const {
  if (clock_) return clock_();
  // Called for every line: each thread works the broken-down time out once a second
  // (localtime_r takes the time-zone lock and is costly at tens of thousands of lines a second).
  thread_local time_t cached_second = -1;
  thread_local std::tm cached{};
  time_t now = time(nullptr);
  if (now != cached_second) {
    localtime_r(&now, &cached);
    cached_second = now;
  }
  return cached;
}

bool CDailyLog::Open(const std::string& folder, const std::string& pattern) {
  platform::WriterLock g(lock_);
  if (fd_ >= 0) return true;
  date_ = Now();
  folder_ = folder;
  if (folder_.empty() || folder_.back() != '/') folder_.push_back('/');
  pattern_ = pattern;
  return OpenFile();
}

void CDailyLog::Close() {
  platform::WriterLock g(lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

bool CDailyLog::IsOpen() const {
  platform::ReaderLock g(lock_);
  return fd_ >= 0;
}

std::string CDailyLog::CurrentPath() const {
  platform::ReaderLock g(lock_);
  return path_;
}

bool CDailyLog::OpenFile() {
  char name[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(name, sizeof name, pattern_.c_str(), date_.tm_year + 1900, date_.tm_mon + 1,
                   date_.tm_mday);
#pragma GCC diagnostic pop
  if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return false;
  std::string path = folder_ + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return false;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  path_ = path;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size == 0) WriteAll("\xEF\xBB\xBF", 3);
  char date[96];
  snprintf(date, sizeof date, "# Date: %04d-%02d-%02d %02d:%02d:%02d\r\n", date_.tm_year + 1900,
           date_.tm_mon + 1, date_.tm_mday, date_.tm_hour, date_.tm_min, date_.tm_sec);
  const char* header[] = {
      "# Software: Orlane Vintor 4 Service\r\n",
      "# Version: 1.0\r\n",
      date,
      "# ClientIP,ReturnCode,SrcImageFile,RuradAdamand,CacheHit,ElapsedTime,AdditionalMessage\r\n",
  };
  for (const char* line : header) Emit(date_, line, strlen(line));
  return true;
}

void CDailyLog::WriteAll(const char* data, size_t n) {
  // A full disk or a vanished file loses the line; the service goes on.
  while (n > 0 && fd_ >= 0) {
    ssize_t w = write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void CDailyLog::Emit(const std::tm& now, const char* text, size_t n) {
  // The time prefix and the text go out together, so a line is never split by a reader.
  char small[1100];
  std::string big;
  char* buf = small;
  if (n + 9 > sizeof small) {
    big.resize(n + 9);
    buf = big.data();
  }
  auto two = [](char* at, int v) {
    unsigned u = static_cast<unsigned>(v) % 100;
    at[0] = static_cast<char>('0' + u / 10);
    at[1] = static_cast<char>('0' + u % 10);
  };
  two(buf, now.tm_hour);
  buf[2] = ':';
  two(buf + 3, now.tm_min);
  buf[5] = ':';
  two(buf + 6, now.tm_sec);
  buf[8] = ' ';
  memcpy(buf + 9, text, n);
  Commit(buf, n + 9);
}

void CDailyLog::Commit(const char* line, size_t n) {
  LockQueue();
  queue_.append(line, n);
  // A write is in flight: its writer takes this line with its next write.
  if (writing_) {
    queue_lock_.Unlock();
    return;
  }
  writing_ = true;
  while (!queue_.empty()) {
    flight_.swap(queue_);  // the queue keeps the spent buffer's capacity: no allocation
    queue_lock_.Unlock();
    WriteAll(flight_.data(), flight_.size());
    LockQueue();
    flight_.clear();
  }
  writing_ = false;
  queue_lock_.Unlock();
}

void CDailyLog::LockQueue() {
  // Every worker queues its line here and the lock is held only for a copy: a short spin gets
  // it without the sleep and wake-up that a contended lock costs in the system.
  for (int spin = 0; spin < 64; ++spin) {
    if (queue_lock_.TryLock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  queue_lock_.Lock();
}

void CDailyLog::Escape(std::string_view text, std::string* out) {
  const bool terminated = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  if (terminated) text.remove_suffix(2);
  static const char kHex[] = "0123456789ABCDEF";
  out->reserve(out->size() + text.size() + 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out->push_back(ch);
    } else if (c == '\\') {
      out->append("\\\\");
    } else {
      const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out->append(hex, 4);
    }
  }
  if (terminated) out->append("\r\n");
}

void CDailyLog::WriteLine(const char* text, size_t n) {
  // Escaped before the lock is taken; most lines have nothing to escape and are not copied.
  std::string escaped;
  if (!NeedsNoEscape(text, n)) {
    Escape(std::string_view(text, n), &escaped);
    text = escaped.data();
    n = escaped.size();
  }
  {
    platform::ReaderLock g(lock_);
    if (fd_ < 0) return;
    std::tm now = Now();
    if (SameDay(now, date_)) {
      Emit(now, text, n);
      return;
    }
  }
  // A new day: one writer switches files while the others wait.
  platform::WriterLock g(lock_);
  if (fd_ < 0) return;
  std::tm now = Now();
  if (!SameDay(now, date_)) {
    close(fd_);
    fd_ = -1;
    path_.clear();
    date_ = now;
    // A failed reopen leaves the log closed until the service restarts.
    if (!OpenFile()) return;
  }
  Emit(now, text, n);
}

void CDailyLog::WriteInvalid() {
  platform::ReaderLock g(lock_);
  if (fd_ >= 0) Commit(kInvalid, sizeof kInvalid - 1);
}

void CDailyLog::WriteMessageV(const char* format, va_list args) {
  char text[kMaxText + 1];
  int n = format ? vsnprintf(text, sizeof text, format, args) : -1;
  if (n < 0 || static_cast<size_t>(n) > kMaxText) return WriteInvalid();
  WriteLine(text, static_cast<size_t>(n));
}

void CDailyLog::WriteMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessageV(format, args);
  va_end(args);
}

void CDailyLog::WriteRequestLine(std::u16string_view line) {
  // Converted before the lock is taken, so writers wait only for each other's write.
  if (line.size() > kMaxText) return WriteInvalid();
  // Written whole even when its UTF-8 form is longer than 2048 bytes: nothing is lost.
  const std::string utf8 = platform::ToUtf8(line);
  WriteLine(utf8.data(), utf8.size());
}

}  // namespace vt4::config
