// The daily log: LogFiles/YYYYMMDD.log in UTF-8 with a BOM and a header in every file it
// opens; lines are appended whole, and the file switches at local midnight.
//
// Escaping: a line's text carries client-supplied fields (paths, command strings, addresses),
// so no text may hold a line break of its own. Every line written by WriteMessage and
// WriteRequestLine goes through one escape form, for every field alike: each byte below 0x20 and
// the byte 0x7F becomes \xHH (two upper-case hex digits, so CR LF reads \x0D\x0A), and a backslash
// becomes two backslashes, so that an escaped line reads back unambiguously. Only the final CR LF
// of the text stays as the line's end. Non-ASCII text is written as UTF-8, unchanged.
//
// Writing: lines share writes. A line joins a queue; when no write is in flight, its writer
// writes the whole queue in one append and goes on with what was queued meanwhile until the
// queue is empty; when one is in flight, the call returns and the line goes out with that
// writer's next write. Order is kept, no line waits for more than the write in flight, and
// nothing stays buffered when the service is idle. A SIGKILL can lose the lines queued behind
// the write in flight, i.e. what arrived during one write (their requests may already have
// been answered); nothing is synced to the disk, so a power cut may lose what the kernel had
// not written back yet, as before.
#pragma once
#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace vt4::config {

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
  void WriteMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteMessageV(const char* format, va_list args);
  // Request lines, formatted by the caller, written as UTF-8 (at most 1023 UTF-16 units).
  void WriteRequestLine(std::u16string_view line);

  // The escape form above, appended to |out|: |text| as it is written, a final CR LF kept.
  static void Escape(std::string_view text, std::string* out);

  // Path of the file now open (empty when closed); for tests and messages.
  std::string CurrentPath() const;

 private:
  bool OpenFile() VT4_REQUIRES(lock_);
  // Day switch, time prefix, write.
  void WriteLine(const char* text, size_t n) VT4_EXCLUDES(lock_);
  void Emit(const std::tm& now, const char* text, size_t n) VT4_REQUIRES_SHARED(lock_);
  // Queues |line| and writes the queue unless a write is in flight (above).
  void Commit(const char* line, size_t n) VT4_REQUIRES_SHARED(lock_) VT4_EXCLUDES(queue_lock_);
  void LockQueue() VT4_ACQUIRE(queue_lock_);
  void WriteAll(const char* data, size_t n) VT4_REQUIRES_SHARED(lock_);
  void WriteInvalid() VT4_EXCLUDES(lock_);  // "Invalid log data"
  std::tm Now() const VT4_REQUIRES_SHARED(lock_);

  // Writers share the lock; opening, the day switch and closing take it alone.
  mutable platform::SharedMutex lock_;
  // The combining writer: lines queued while a write is in flight, and that write.
  platform::Mutex queue_lock_ VT4_ACQUIRED_AFTER(lock_);
  std::string queue_ VT4_GUARDED_BY(queue_lock_);
  std::string flight_;  // the writer's own while |writing_| is set: written without the lock
  bool writing_ VT4_GUARDED_BY(queue_lock_) = false;
  int fd_ VT4_GUARDED_BY(lock_) = -1;
  std::tm date_ VT4_GUARDED_BY(lock_){};
  std::string folder_ VT4_GUARDED_BY(lock_);
  std::string pattern_ VT4_GUARDED_BY(lock_);
  std::string path_ VT4_GUARDED_BY(lock_);
  Clock clock_ VT4_GUARDED_BY(lock_);
};

}  // namespace vt4::config
