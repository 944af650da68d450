/*
 * Watches one folder through a non-blocking inotify descriptor. The caller polls it, then calls
 * Drain, which empties the queue and reduces the events to one answer.
 */
#include "platform/dir_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace vt4::platform {

CDirWatcher::CDirWatcher(const char* folder, std::vector<std::string> names)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), names_(std::move(names)) {
  // If either call fails, wd_ is -1 and Valid answers false.
  if (fd_ >= 0) wd_ = inotify_add_watch(fd_, folder, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
}

CDirWatcher::~CDirWatcher() {
  if (fd_ >= 0) close(fd_);
}

bool CDirWatcher::Matters(const char* name) const {
  if (names_.empty()) return true;
  for (const std::string& n : names_)
    if (n == name) return true;
  return false;
}

bool CDirWatcher::Drain() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  // Reads on after a match too: events left in the queue would keep the descriptor readable.
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      memcpy(&e, buf + at, sizeof e);
      const char* name = buf + at + sizeof e;
      // An event without a name concerns the folder itself and counts only when no names were
      // given.
      if ((e.mask & IN_Q_OVERFLOW) || (e.len > 0 && Matters(name)) ||
          (e.len == 0 && names_.empty()))
        any = true;
      at += ssize_t(sizeof e + e.len);
    }
  }
  return any;
}

}  // namespace vt4::platform
