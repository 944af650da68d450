// The daily log: LogFiles/YYYYMMDD.log in UTF-8 with a BOM and a header in every file it
// opens; writers append one line per write, and the file switches at local midnight.
#pragma once
#include <cstdarg>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

class CDailyLog {
 public:
  using Clock = std::function<std::tm()>;  // local broken-down time; injectable for tests
  CDailyLog();
  ~CDailyLog();
  CDailyLog(const CDailyLog&) = delete;
  CDailyLog& operator=(const CDailyLog&) = delete;

  // Opens today's file in |folder| (once; later calls while a file is open do nothing).
  // |pattern| takes year, month and day. False when the file cannot be opened: lines are
  // then dropped.
  bool Open(const std::string& folder, const std::string& pattern = "%04d%02d%02d.log");
  void Close();
  bool IsOpen() const;
  void SetClockForTesting(Clock clock);

  // Service messages: printf-style, text begins with "# " and ends with "\r\n". At most 1023
  // bytes; a longer text is written as "Invalid log data\r\n".
  void WriteNarrow(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteNarrowV(const char* format, va_list args);
  // Request lines, formatted by the caller, written as UTF-8 (at most 1023 UTF-16 units).
  void WriteWide(std::u16string_view line);

  // Path of the file now open (empty when closed); for tests and messages.
  std::string CurrentPath() const;

 private:
  bool OpenFile();                             // lock held alone
  void WriteLine(const char* text, size_t n);  // takes the lock: day switch, time prefix, write
  void Emit(const std::tm& now, const char* text, size_t n);  // lock held (shared is enough)
  void WriteAll(const char* data, size_t n);                  // lock held (shared is enough)
  void WriteInvalid();                                        // takes the lock: "Invalid log data"
  std::tm Now() const;

  // Writers share the lock: each line is one append to a file opened with O_APPEND, which the
  // kernel never interleaves. Opening, the day switch and closing take it alone.
  mutable std::shared_mutex lock_;
  int fd_ = -1;
  std::tm date_{};
  std::string folder_;
  std::string pattern_;
  std::string path_;
  Clock clock_;
};
