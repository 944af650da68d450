// A worker thread's page-capture state: the worker's thread id, the capture process (none
// while no capture runs for this worker) and how many captures it has served. The capture
// exchange itself builds on this later; for now the type only carries its identity.
#pragma once
#include <sys/types.h>

#include <cstdint>

class CPageSnapSync {
 public:
  explicit CPageSnapSync(uint32_t thread_id) : thread_id_(thread_id) {}
  ~CPageSnapSync();
  CPageSnapSync(const CPageSnapSync&) = delete;
  CPageSnapSync& operator=(const CPageSnapSync&) = delete;

  uint32_t ThreadId() const { return thread_id_; }
  uint32_t CaptureCount() const { return capture_count_; }
  void CountCapture() { ++capture_count_; }
  // Process id of the capture program serving this worker; 0 while none runs.
  pid_t Process() const { return process_; }

 private:
  uint32_t thread_id_;
  uint32_t capture_count_ = 0;
  pid_t process_ = 0;
};
