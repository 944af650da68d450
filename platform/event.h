// Events on eventfd, with the manual-reset semantics the service relies on: once set, every
// waiter is released until Reset. The descriptor can be polled together with others.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace vt4::platform {

class CEvent {
 public:
  explicit CEvent(bool manual_reset = true, bool initially_set = false);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  bool Valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;
  // True when set within |timeout_ms| (-1 waits without limit). An auto-reset event is
  // consumed by the waiter that sees it.
  bool Wait(int timeout_ms) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool manual_;
};

// Waits for the first of |fds| to become readable; returns its index, -1 on time-out and -2 on
// failure. Used to wait for "stop event or change notification".
int WaitAnyReadable(std::initializer_list<int> fds, int timeout_ms);

}  // namespace vt4::platform
