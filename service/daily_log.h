// The daily log: LogFiles/YYYYMMDD.log in UTF-8 with a BOM and a header in every file it
// opens; one lock serialises every writer; the file switches at local midnight.
#pragma once
#include <cstdarg>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class CDailyLog {
 public:
  using Clock = std::function<std::tm()>;  // local broken-down time; injectable for tests
  CDailyLog();
  ~CDailyLog();

  bool Open(const std::string& folder, const std::string& pattern = "%04d%02d%02d.log");
  void Close();
  bool IsOpen() const;
  void SetClockForTesting(Clock clock);

  // Service messages: printf-style, text begins with "# " and ends with "\r\n".
  void WriteNarrow(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Request lines, formatted by the caller, written as UTF-8 (at most 1023 UTF-16 units).
  void WriteWide(std::u16string_view line);

 private:
  bool OpenFile();                            // lock held
  void WriteLine(const char* text, size_t n); // lock held: time prefix, day switch, write
  mutable std::recursive_mutex lock_;
  int fd_ = -1;
  std::tm date_{};
  std::string folder_;
  std::string pattern_;
  Clock clock_;
};
