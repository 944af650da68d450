/*
 * Walks a folder tree depth first and unlinks the entries that match a name pattern and have
 * passed an age limit. Remove fixes pattern, current time and limit once in a Walk, then hands the
 * open folder to Folder, which calls itself for sub-folders. A failed unlink clears the shared ok
 * flag, and the walk goes on.
 */
#include "config/file_remover.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vt4::config {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;

struct Walk {
  const char* pattern;
  platform::FileTime now;
  int64_t max_age_seconds;
  bool ok = true;

  // |dir_fd| is owned here and closed when the listing ends.
  void Folder(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
      close(dir_fd);
      return;
    }
    while (dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // The name test comes before the type test, so a sub-folder is entered only when its own
      // name matches as well.
      if (fnmatch(pattern, name, FNM_CASEFOLD) != 0) continue;
      struct statx sx {};
      if (statx(dirfd(dir), name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_CTIME | STATX_BTIME,
                &sx) != 0)
        continue;
      const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
      platform::FileTime created = platform::FileTimeFromTimespec(
          timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
      if (created > now) continue;  // dated in the future: not old
      int64_t age = static_cast<int64_t>(now - created) / kTicksPerSecond;
      // Ages are whole seconds with the fraction dropped: for one day the limit is 86400, so
      // 86400.9 seconds stays and 86401 goes.
      if (age <= max_age_seconds) continue;
      if (S_ISDIR(sx.stx_mode)) {
        int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) Folder(sub);
      } else if (unlinkat(dirfd(dir), name, 0) != 0) {
        ok = false;
      }
    }
    closedir(dir);
  }
};

}  // namespace

bool CFileRemover::Remove(const std::string& folder, const std::string& pattern, int days) const {
  if (days < 0) return true;
  Walk w;
  // "*.*" is the customary "every file", also names without a dot.
  w.pattern = pattern == "*.*" ? "*" : pattern.c_str();
  w.now = now_ ? now_() : platform::FileTimeNow();
  w.max_age_seconds = static_cast<int64_t>(days) * 86400;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  w.Folder(fd);
  return w.ok;
}

}  // namespace vt4::config
