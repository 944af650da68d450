// Change notifications for one folder (not its sub-folders) through inotify. Reacts to files
// finished (close after write), moved in, or whose attributes changed; a write still in
// progress is not reported. A reader that looks at its files only when Drain names one of them
// never sees a half-written one, even while other files of the folder keep changing.
#pragma once

#include <string>
#include <vector>

namespace vt4::platform {

class CDirWatcher {
 public:
  // |names|: the files of |folder| that matter; empty: all of them.
  explicit CDirWatcher(const char* folder, std::vector<std::string> names = {});
  ~CDirWatcher();
  CDirWatcher(const CDirWatcher&) = delete;
  CDirWatcher& operator=(const CDirWatcher&) = delete;

  bool Valid() const { return fd_ >= 0 && wd_ >= 0; }
  // Readable when a notification is pending; poll it with the stop event.
  int fd() const { return fd_; }
  // Consumes pending notifications (re-arms). True when one of them was about a file that
  // matters, or when the kernel dropped some and that cannot be known.
  bool Drain();

 private:
  bool Matters(const char* name) const;

  int fd_ = -1;
  int wd_ = -1;
  std::vector<std::string> names_;
};

}  // namespace vt4::platform
