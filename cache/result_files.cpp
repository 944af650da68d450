/*
 * Decides by name alone which paths belong to the cache, then finds, lists, deletes or makes them
 * on disk. ParseResultPath turns a full path into a folder and file name, the pair that Remove and
 * Present take. Both, like List, work relative to an open directory descriptor, so a folder
 * swapped midway cannot lead the later calls elsewhere. Failures come back as an errno value, as
 * false or as a shorter listing.
 */
#include "cache/result_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vt4::cache {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool IsSubFolderName(std::string_view name) {
  if (name.size() != 9 || name.substr(0, 5) != "cache") return false;
  for (char c : name.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsResultFileName(std::string_view name) {
  constexpr size_t kUuid = 36;
  // The length test runs first and keeps name[kUuid] in range: 36 characters of UUID, a dot and 1
  // to 8 of extension give 38 to 45, so a name ending in ".jpeg" has 41.
  if (name.size() < kUuid + 2 || name.size() > kUuid + 9 || name[kUuid] != '.') return false;
  for (size_t i = 0; i < kUuid; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !IsLowerHex(name[i])) return false;
  }
  for (char c : name.substr(kUuid + 1))
    if (!IsLowerAlnum(c)) return false;
  return true;
}

bool IsSaveTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".vt4-", kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 36 + kSuffix.size() || name.substr(0, 5) != kPrefix ||
      name.substr(name.size() - 4) != kSuffix)
    return false;
  // The 36 middle characters get a minimal valid extension, so the UUID rule is kept in one
  // function.
  std::string probe(name.substr(kPrefix.size(), 36));
  probe += ".x";
  return IsResultFileName(probe);
}

namespace {
bool IsOwnFileName(std::string_view name) { return IsResultFileName(name) || IsSaveTempName(name); }
}  // namespace

bool ParseResultPath(std::string_view cache_folder, std::string_view path, ResultName* out) {
  // The slash test stops a sibling with the same beginning: for the folder "/a/cache", the path
  // "/a/cache2/x" has '2' where '/' must stand. The folder must come without a trailing slash.
  if (cache_folder.empty() || path.size() <= cache_folder.size() + 1 ||
      path.substr(0, cache_folder.size()) != cache_folder || path[cache_folder.size()] != '/')
    return false;
  std::string_view rest = path.substr(cache_folder.size() + 1);
  std::string_view folder;
  // Only the first slash splits; a second one stays in rest and fails the file name test, so
  // deeper paths are refused.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    folder = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    if (!IsSubFolderName(folder)) return false;
  }
  if (!IsResultFileName(rest)) return false;
  out->folder.assign(folder);
  out->file.assign(rest);
  return true;
}

int CResultFiles::OpenFolder(std::string_view sub) const {
  int root = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || sub.empty()) return root;
  FdCloser hold{root};
  // A sub-folder replaced by a symlink leads elsewhere: refused.
  return ::openat(root, std::string(sub).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int CResultFiles::Remove(const ResultName& name) const {
  if (!IsOwnFileName(name.file) || (!name.folder.empty() && !IsSubFolderName(name.folder)))
    return EINVAL;
  int dir = OpenFolder(name.folder);
  if (dir < 0) return errno == ENOENT ? 0 : errno;
  // The results below are read from errno before hold closes dir.
  FdCloser hold{dir};
  struct stat st {};
  if (::fstatat(dir, name.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  // Should the name change between the test and the unlink, unlinkat removes the new entry
  // itself, never what a symlink points at.
  if (::unlinkat(dir, name.file.c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
  return 0;
}

bool CResultFiles::Present(const ResultName& name, uint64_t* size) const {
  int dir = OpenFolder(name.folder);
  if (dir < 0) return false;
  FdCloser hold{dir};
  struct stat st {};
  if (::fstatat(dir, name.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void CResultFiles::List(const std::function<void(ResultName&&, uint64_t size)>& sink) const {
  int root = OpenFolder({});
  if (root < 0) return;
  DIR* top = ::fdopendir(root);
  if (!top) {
    ::close(root);
    return;
  }
  // closedir also closes the descriptor under its stream, so the stream gets a duplicate and dir
  // stays open for the caller.
  auto list_files = [&](int dir, const std::string& folder) {
    int fd = ::dup(dir);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view file = e->d_name;
      if (!IsOwnFileName(file)) continue;
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      sink(ResultName{folder, std::string(file)}, static_cast<uint64_t>(st.st_size));
    }
    ::closedir(d);
  };
  // The duplicate shares its read position with root, so this pass leaves top at the end; without
  // the rewind the sub-folder pass would find nothing.
  list_files(root, std::string());
  ::rewinddir(top);
  while (dirent* e = ::readdir(top)) {
    if (!IsSubFolderName(e->d_name)) continue;
    int sub = ::openat(root, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    list_files(sub, e->d_name);
    ::close(sub);
  }
  ::closedir(top);
}

int CResultFiles::EnsureFolder(std::string_view folder) const {
  struct stat st {};
  std::string path = folder.empty() ? folder_ : folder_ + "/" + std::string(folder);
  // lstat sees a symlink as itself, so one standing in for the folder gives ENOTDIR.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // EEXIST is accepted because another thread may make the folder after the lstat.
  if (!folder.empty() && ::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace vt4::cache
