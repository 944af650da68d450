/*
 * Runs queued jobs on a fixed group of threads: Submit appends a job and wakes one thread, and Run
 * takes the oldest first. mutex_ guards both the queue and running_, so no job can enter once Stop
 * has cleared the flag.
 */
#include "tools/vt4http/exchange_workers.h"

namespace vt4::tools::vt4http {

CExchangeWorkers::~CExchangeWorkers() { Stop(); }

void CExchangeWorkers::Start(unsigned threads) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Run(); });
}

void CExchangeWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  // Joined without the lock, which the threads need to drain the queue.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool CExchangeWorkers::Submit(std::function<void()>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

size_t CExchangeWorkers::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

void CExchangeWorkers::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty() || !running_; });
    if (jobs_.empty()) return;  // stopping, and nothing is left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released during the job, so other threads can take work meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vt4::tools::vt4http
