#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vt4::platform {

int OpenRegularFile(const std::string& path, int extra_flags) {
  if (path.empty() || path.find('\0') != std::string::npos) return -ENOENT;
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
  if (fd < 0) return -errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -ENOENT;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

bool ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out, int extra_flags) {
  out->clear();
  const int fd = OpenRegularFile(path, extra_flags);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out->resize(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank while it was read gives what was there.
  out->resize(got);
  return true;
}

}  // namespace vt4::platform
