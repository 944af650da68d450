// Where EXEC's encode may write on this machine: only inside the folders the configuration
// lists (SaveFolders). The folder of the target is opened and its real path checked, so a
// symbolic link among the parents cannot lead outside; the picture is then written into that
// open folder, never through a link in the last component.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vt4::handlers {

// The open folder of an accepted save target and the file name inside it.
class CSaveTarget {
 public:
  CSaveTarget() = default;
  ~CSaveTarget();
  CSaveTarget(const CSaveTarget&) = delete;
  CSaveTarget& operator=(const CSaveTarget&) = delete;

  enum class Result {
    kOk,
    kRefused,        // not inside a listed folder, a link leading out, a bad name
    kFolderMissing,  // inside a listed folder, but its own folder cannot be opened
  };
  // Checks |path| against |folders| and opens its folder (as the calling thread's file-system
  // identity). |*why| says what was refused or missing.
  Result Open(const std::vector<std::string>& folders, std::string_view path, std::string* why);

  int Folder() const { return dir_fd_; }
  const std::string& Name() const { return name_; }

 private:
  int dir_fd_ = -1;
  std::string name_;
};

// True when |real| (a resolved absolute path) is |folder| or lies below it.
bool IsInsideFolder(std::string_view real, std::string_view folder);

}  // namespace vt4::handlers
