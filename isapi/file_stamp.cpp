/*
 * Condenses one stat, which follows symbolic links, into a comparable stamp.
 */
#include "isapi/file_stamp.h"

#include <sys/stat.h>

namespace vt4::isapi {

std::optional<FileStamp> StampFile(const std::string& path) {
  struct stat st {};
  // Any stat failure gives none, a denied folder as well as a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

}  // namespace vt4::isapi
