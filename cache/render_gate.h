// One render per key: when requests for the same cache key miss at the same moment, the first
// renders and the others wait for its outcome (the result path, or its error code) instead of
// each decoding the same source. A waiter waits no longer than the first request's own time
// limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.h"

namespace vt4::cache {

class CRenderGate {
 public:
  using Clock = std::chrono::steady_clock;

  // What the rendering request made: code 0 and the result's path, or its error code.
  struct Outcome {
    int32_t code = 0;
    std::u16string path;
  };

  class CTicket;

  // Joins the render of |key|. The first request for a key leads: its ticket Leads() and it
  // must render and Finish. A later one waits until the leader finishes or until the leader's
  // |deadline| passes (none: no limit), and its ticket holds the outcome or TimedOut().
  CTicket Enter(std::string_view key, std::optional<Clock::time_point> deadline);

  size_t InFlight() const;                  // keys being rendered now
  int Waiting(std::string_view key) const;  // requests waiting for the render of |key|

 private:
  // A flight's fields are read and written under the gate's lock only.
  struct Flight {
    std::optional<Clock::time_point> deadline;
    bool done = false;
    int waiting = 0;
    Outcome outcome;
  };
  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, Outcome outcome)
      VT4_EXCLUDES(lock_);

  mutable platform::Mutex lock_;
  platform::CondVar finished_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ VT4_GUARDED_BY(lock_);
};

class CRenderGate::CTicket {
 public:
  CTicket(CTicket&& other) noexcept;
  CTicket& operator=(CTicket&&) = delete;
  CTicket(const CTicket&) = delete;
  ~CTicket();  // a leader that never finished lets its waiters go with code 201

  bool Leads() const { return gate_ != nullptr; }
  bool TimedOut() const { return timed_out_; }
  // The leader's outcome (waiters that did not time out).
  const Outcome& Result() const { return outcome_; }
  // The leader's outcome, handed to every waiter; the key is free for a new render afterwards.
  void Finish(int32_t code, std::u16string_view path);

 private:
  friend class CRenderGate;
  CTicket() = default;

  CRenderGate* gate_ = nullptr;  // set while leading and unfinished
  std::string key_;
  std::shared_ptr<Flight> flight_;
  bool timed_out_ = false;
  Outcome outcome_;
};

}  // namespace vt4::cache
