/*
 * Converts between timespec and 100 ns units since 1601, and fills FileInfo from statx in those
 * units.
 */
#include "platform/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vt4::platform {

FileTime FileTimeFromTimespec(const timespec& ts) {
  // This is 1601-01-01 in Unix seconds; earlier times have no unsigned value and become 0.
  if (ts.tv_sec < -11644473600LL) return 0;
  // Before 1970 the cast wraps and the addition wraps back: -1 s gives 116444735990000000.
  return kUnixEpochAsFileTime + static_cast<uint64_t>(ts.tv_sec * 10000000LL) +
         static_cast<uint64_t>(ts.tv_nsec / 100);
}

timespec TimespecFromFileTime(FileTime ft) {
  int64_t rel = static_cast<int64_t>(ft) - static_cast<int64_t>(kUnixEpochAsFileTime);
  timespec ts{};
  ts.tv_sec = rel / 10000000LL;
  ts.tv_nsec = (rel % 10000000LL) * 100;
  // Division truncates toward zero, so half a second before 1970 gives 0 s and -500000000 ns; this
  // makes it -1 s and 500000000 ns, as tv_nsec must not be negative.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

FileTime FileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromTimespec(ts);
}

FileInfo StatFile(const std::string& path) {
  FileInfo fi;
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return fi;
  auto ts = [](const struct statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  };
  fi.exists = true;
  fi.is_dir = S_ISDIR(sx.stx_mode);
  fi.last_write = FileTimeFromTimespec(ts(sx.stx_mtime));
  fi.creation = FileTimeFromTimespec(ts((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  fi.size = sx.stx_size;
  fi.inode = sx.stx_ino;
  return fi;
}

}  // namespace vt4::platform
