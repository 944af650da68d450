// A few threads for the work that waits on the service (a render, a STATS exchange), so that
// the server's own threads, each serving many connections, never wait for it.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vt4::tools::vt4http {

class CExchangeWorkers {
 public:
  CExchangeWorkers() = default;
  ~CExchangeWorkers();  // Stop
  CExchangeWorkers(const CExchangeWorkers&) = delete;
  CExchangeWorkers& operator=(const CExchangeWorkers&) = delete;

  void Start(unsigned threads);
  // Runs the jobs already queued, then ends the threads.
  void Stop();
  // False (and |job| is not taken) when the workers are not running: the caller runs it.
  bool Submit(std::function<void()>& job);
  size_t Queued() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vt4::tools::vt4http
