/*
 * Keeps a table of connections with their due times, and one thread that shuts down the sockets
 * still listed when their time has passed. An entry leaves the table by being disarmed, by
 * expiring or when the watcher is stopped. One mutex guards the table across the callers and the
 * thread.
 */
#include "tools/vt4http/head_deadline.h"

#include <sys/socket.h>

namespace vt4::tools::vt4http {

// Overdue connections are found within this much of their deadline.
constexpr std::chrono::milliseconds kTick{250};

CHeadDeadline::~CHeadDeadline() { Stop(); }

void CHeadDeadline::Start(unsigned seconds) {
  if (seconds == 0 || watcher_.joinable()) return;
  limit_ = std::chrono::seconds(seconds);
  stopping_ = false;
  watcher_ = std::thread([this] { Watch(); });
}

void CHeadDeadline::Stop() {
  {
    // Watch holds this mutex from its test of the flag until it waits, so the wake-up cannot be
    // lost between the two. With the table emptied, its last pass shuts nothing down.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    entries_.clear();
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void CHeadDeadline::Arm(const void* key, int fd) {
  if (!watcher_.joinable() || fd < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[key] = Entry{fd, Clock::now() + limit_};
}

void CHeadDeadline::Disarm(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

size_t CHeadDeadline::Armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void CHeadDeadline::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick);
    const Clock::time_point now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      // Under the lock: the descriptor cannot have been closed and handed to another socket.
      shutdown(it->second.fd, SHUT_RDWR);
      expired_.fetch_add(1, std::memory_order_relaxed);
      it = entries_.erase(it);
    }
  }
}

}  // namespace vt4::tools::vt4http
