/*
 * Decides whether a save path lies in a listed folder by opening its parent directory first and
 * then asking the kernel where that descriptor leads. The answer is compared with the real path of
 * each listed folder. The descriptor stays open until the destructor, so renaming or relinking the
 * path later does not change which folder was checked. It may be open after kRefused as well, so
 * callers go by the result, not by Folder().
 */
#include "handlers/save_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vt4::handlers {

namespace {

// The real path of an open descriptor: what the kernel resolved, links included.
bool RealPathOf(int fd, std::string* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX + 1];
  // readlink adds no terminating zero, so the text is taken by the returned length.
  const ssize_t n = readlink(link, buffer, PATH_MAX);
  if (n <= 0 || buffer[0] != '/') return false;
  out->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool RealPath(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return false;
  *out = real.get();
  return true;
}

}  // namespace

bool IsInsideFolder(std::string_view real, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || real.substr(0, folder.size()) != folder) return false;
  if (real.size() == folder.size() || folder == "/") return true;
  // The next character must be a slash: "/data/pics2" starts with "/data/pics" but is not inside
  // it.
  return real[folder.size()] == '/';
}

CSaveTarget::~CSaveTarget() {
  if (dir_fd_ >= 0) close(dir_fd_);
}

CSaveTarget::Result CSaveTarget::Open(const std::vector<std::string>& folders,
                                      std::string_view path, std::string* why) {
  if (folders.empty()) {
    *why = "no SaveFolders are configured";
    return Result::kRefused;
  }
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    *why = "not an absolute path";
    return Result::kRefused;
  }
  const size_t slash = path.rfind('/');
  name_.assign(path.substr(slash + 1));
  if (name_.empty() || name_ == "." || name_ == "..") {
    *why = "no file name";
    return Result::kRefused;
  }
  // For "/a.png" the slash is at 0 and the text before it is empty, so the root is named outright.
  const std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  dir_fd_ = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string real;
  if (dir_fd_ >= 0 && !RealPathOf(dir_fd_, &real)) {
    *why = "its folder cannot be resolved";
    return Result::kRefused;
  }
  for (const std::string& folder : folders) {
    std::string real_folder;
    // A listed folder that does not resolve is skipped; a later one may still match.
    if (!RealPath(folder, &real_folder)) continue;
    if (dir_fd_ >= 0) {
      if (IsInsideFolder(real, real_folder)) return Result::kOk;
    } else if (IsInsideFolder(parent, folder) || IsInsideFolder(parent, real_folder)) {
      // Inside a listed folder as written: a folder that is not there is the save's failure.
      *why = "its folder cannot be opened";
      return Result::kFolderMissing;
    }
  }
  *why = "outside the SaveFolders";
  return Result::kRefused;
}

}  // namespace vt4::handlers
