// Change notifications for one folder (not its sub-folders) through inotify. Reacts to files
// finished (close after write), moved in, or whose attributes changed; a write still in
// progress is not reported, so a reader never sees a half-written file as "changed".
#pragma once

namespace vt4::platform {

class CDirWatcher {
 public:
  explicit CDirWatcher(const char* folder);
  ~CDirWatcher();
  CDirWatcher(const CDirWatcher&) = delete;
  CDirWatcher& operator=(const CDirWatcher&) = delete;

  bool Valid() const { return fd_ >= 0 && wd_ >= 0; }
  // Readable when a notification is pending; poll it with the stop event.
  int fd() const { return fd_; }
  // Consumes pending notifications (re-arms). True when at least one was read.
  bool Drain();

 private:
  int fd_ = -1;
  int wd_ = -1;
};

}  // namespace vt4::platform
