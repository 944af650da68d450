// The result files on disk: which paths are the cache's own, and the only code that deletes or
// lists them. A result file is "<cache folder>/cacheNNNN/<uuid>.<format>" (or straight in the
// cache folder when there are no sub-folders); anything else, and anything reached through a
// symlink, is never touched, whatever index.dat says.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vt4::cache {

// Where a result file lies, relative to the cache folder.
struct ResultName {
  std::string folder;  // "cacheNNNN", or empty for the cache folder itself
  std::string file;    // "<uuid>.<format>"
  std::string Relative() const { return folder.empty() ? file : folder + "/" + file; }
};

// True when |name| is a sub-folder name the cache makes: "cache" and four digits.
bool IsSubFolderName(std::string_view name);
// True when |name| is a result file name: a lower-case UUID, '.', 1 to 8 letters or digits.
bool IsResultFileName(std::string_view name);
// True for the temporary a result is written to before it is renamed into place
// (".vt4-<uuid>.tmp"); a crash during the write leaves one behind.
bool IsSaveTempName(std::string_view name);
// Splits |path| (UTF-8) into its place below |cache_folder|; false when it is not the path of
// a result file there.
bool ParseResultPath(std::string_view cache_folder, std::string_view path, ResultName* out);

class CResultFiles {
 public:
  explicit CResultFiles(std::string cache_folder) : folder_(std::move(cache_folder)) {}

  const std::string& Folder() const { return folder_; }

  // Deletes one result file (or a result's leftover temporary): only a regular file, only
  // inside a real (not symlinked) sub-folder. 0 when deleted or already gone, else the errno.
  int Remove(const ResultName& name) const;
  // Calls |sink| for each regular result file (and leftover temporary) now on disk.
  void List(const std::function<void(ResultName&&, uint64_t size)>& sink) const;
  // Makes the cache folder and the sub-folder |folder| when they are missing (deleted while the
  // service runs). 0 when the folder is there afterwards, else the errno.
  int EnsureFolder(std::string_view folder) const;
  // lstat of a result file: true and its size when it is a regular file.
  bool Present(const ResultName& name, uint64_t* size) const;

 private:
  // An O_DIRECTORY descriptor of the cache folder or, for a non-empty |sub|, of a sub-folder
  // that is not a symlink. -1 and errno set on failure.
  int OpenFolder(std::string_view sub) const;

  std::string folder_;
};

}  // namespace vt4::cache
