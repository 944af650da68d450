/*
 * Builds events on the counter of an eventfd: the event is set while the counter is above zero,
 * which is also when poll reports it readable. Set adds to the counter and Reset empties it; Wait
 * polls, and for an auto-reset event also reads the counter to consume it.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace vt4::platform {

// Non-blocking, so Reset on an unset event returns at once, and so does the read of a waiter that
// came too late.
CEvent::CEvent(bool manual_reset, bool initially_set)
    : fd_(eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), manual_(manual_reset) {}

CEvent::~CEvent() {
  if (fd_ >= 0) close(fd_);
}

void CEvent::Set() {
  uint64_t one = 1;
  // A manual-reset event holds at most a count of one, so Set twice still needs one Reset.
  if (manual_ && IsSet()) return;
  ssize_t r = write(fd_, &one, sizeof one);
  (void)r;
}

void CEvent::Reset() {
  uint64_t v;
  // One read takes the whole count to zero, however many times an auto-reset event was set.
  ssize_t r = read(fd_, &v, sizeof v);
  (void)r;
}

bool CEvent::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

bool CEvent::Wait(int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A negative time-out goes to poll unchanged. Otherwise the time left is worked out anew each
    // round, so interruptions and lost races do not prolong the wait.
    int left = timeout_ms;
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
      left = ms < 0 ? 0 : static_cast<int>(ms);
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (manual_) return true;
    uint64_t v;
    if (read(fd_, &v, sizeof v) == sizeof v) return true;  // another waiter may have taken it
    if (timeout_ms >= 0 && left == 0) return false;
  }
}

int WaitAnyReadable(std::initializer_list<int> fds, int timeout_ms) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    int r = poll(p.data(), p.size(), timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -2;
    if (r == 0) return -1;
    // With several ready the lowest index wins, so the order of |fds| is their priority. revents
    // also reports errors and hang-ups, not just data.
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].revents) return static_cast<int>(i);
  }
}

}  // namespace vt4::platform
