// A worker thread's page-capture state: the worker's thread id, its capture process (pagesnap,
// none until the first capture) with the socket pair that carries the request, response and
// exit messages, and how many captures the process has answered. Made when the worker starts,
// ended when it ends; only that worker uses it, so it has no lock.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config

namespace vt4::capture {

class CPageSnapSync {
 public:
  CPageSnapSync(uint32_t thread_id, config::CServiceConfig& config);
  // Ends the capture process as the worker's end does: exit message, up to 3 s, then whatever
  // is left of it (pagesnap and its browser) is killed, and its browser profile removed.
  ~CPageSnapSync();
  CPageSnapSync(const CPageSnapSync&) = delete;
  CPageSnapSync& operator=(const CPageSnapSync&) = delete;

  uint32_t ThreadId() const { return thread_id_; }
  config::CServiceConfig& Config() const { return config_; }
  uint32_t CaptureCount() const { return capture_count_; }
  void CountCapture() { ++capture_count_; }
  // Process id of the capture program serving this worker; 0 while none runs.
  pid_t Process() const { return process_; }
  // How long a capture waits for the answer: 60 s (VINTOR4_PAGESNAP_WAIT_MS shortens it for
  // tests).
  int ResponseWaitMs() const { return wait_ms_; }

  // True while the capture process runs; one that has ended is cleaned up and forgotten here.
  bool Alive();
  // Starts pagesnap from the program folder (or beside the running program) with this
  // worker's id, the TempFiles folder and the page-capture settings. 0, or the system error
  // number (Windows numbering) when it cannot be started. The count starts again at 0.
  uint32_t Start();
  // One request message; false when the process is gone.
  bool SendRequest();
  enum class Answer { kResponse, kEnded, kTimedOut };
  // Waits for the response, the end of the process or the time-out. Notices that arrive
  // meanwhile go to the daily log.
  Answer WaitResponse(int timeout_ms);
  // Asks the process to exit, waits up to 3,000 ms, then kills what is left of its process
  // group, reaps it, removes its browser profile and forgets it. Count back to 0.
  void End();

 private:
  std::string ProgramPath() const;
  void LogNotice(const char* text, size_t size);
  void Forget();

  uint32_t thread_id_;
  config::CServiceConfig& config_;
  uint32_t capture_count_ = 0;
  pid_t process_ = 0;
  int socket_ = -1;  // our end of the pair
  int pidfd_ = -1;   // readable once the process has ended
  int wait_ms_ = 60000;
};

}  // namespace vt4::capture
