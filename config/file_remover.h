// Deletes files older than a number of days from a folder tree. Sub-folders are kept; symbolic
// links are never followed (a link itself counts as a file), so the walk cannot leave the tree.
#pragma once
#include <functional>
#include <string>

#include "platform/file_time.h"

namespace vt4::config {

class CFileRemover {
 public:
  using Clock = std::function<platform::FileTime()>;  // current time; injectable for tests
  explicit CFileRemover(Clock now = Clock()) : now_(std::move(now)) {}
  virtual ~CFileRemover() = default;

  // Deletes every matching entry whose creation time (birth time where the file system keeps
  // one, else the change time) is more than |days| x 86,400 seconds old; old sub-folders are
  // searched the same way. |pattern| is a shell pattern matched without regard to case; "*.*"
  // matches every name. False when a deletion failed; true otherwise, also when the folder is
  // missing. Entries dated in the future and negative |days| delete nothing.
  bool Remove(const std::string& folder, const std::string& pattern, int days) const;

 private:
  Clock now_;
};

}  // namespace vt4::config
