#include "platform/dir_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace vt4::platform {

CDirWatcher::CDirWatcher(const char* folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0) wd_ = inotify_add_watch(fd_, folder, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
}

CDirWatcher::~CDirWatcher() {
  if (fd_ >= 0) close(fd_);
}

bool CDirWatcher::Drain() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    any = true;
  }
  return any;
}

}  // namespace vt4::platform
