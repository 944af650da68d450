/*
 * Lets one caller per key do the work while later callers for that key sleep until its outcome
 * arrives. Enter either puts a new flight in the map and returns a leading ticket, or waits on the
 * flight it finds. The leader's ticket ends the flight through the gate's Finish, so the gate must
 * outlive it. One condition variable serves all keys, and each waiter therefore tests its own
 * flight's done flag.
 */
#include "cache/render_gate.h"

#include <utility>

namespace vt4::cache {

namespace {
// What waiters get from a leader that left without an outcome: a generic failure.
constexpr int32_t kAbandoned = 201;
}  // namespace

CRenderGate::CTicket CRenderGate::Enter(std::string_view key,
                                        std::optional<Clock::time_point> deadline) {
  CTicket ticket;
  platform::MutexLock hold(lock_);
  auto it = flights_.find(std::string(key));
  if (it == flights_.end()) {
    auto flight = std::make_shared<Flight>();
    flight->deadline = deadline;
    flights_.emplace(std::string(key), flight);
    ticket.gate_ = this;
    ticket.key_ = std::string(key);
    ticket.flight_ = std::move(flight);
    return ticket;
  }
  // This shared copy keeps the flight alive after Finish has erased it from the map.
  const std::shared_ptr<Flight> flight = it->second;
  auto done = [&]() VT4_REQUIRES(lock_) { return flight->done; };
  ++flight->waiting;
  // The leader's deadline counts here; the one a waiter passes in is not used.
  if (flight->deadline)
    ticket.timed_out_ = !finished_.WaitUntil(lock_, *flight->deadline, done);
  else
    finished_.Wait(lock_, done);
  --flight->waiting;
  // Copied, not moved, because other waiters read the same outcome.
  if (!ticket.timed_out_) ticket.outcome_ = flight->outcome;
  return ticket;
}

size_t CRenderGate::InFlight() const {
  platform::MutexLock hold(lock_);
  return flights_.size();
}

int CRenderGate::Waiting(std::string_view key) const {
  platform::MutexLock hold(lock_);
  auto it = flights_.find(std::string(key));
  return it == flights_.end() ? 0 : it->second->waiting;
}

void CRenderGate::Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
                         Outcome outcome) {
  {
    platform::MutexLock hold(lock_);
    flight->done = true;
    flight->outcome = std::move(outcome);
    auto it = flights_.find(key);
    // Erased under the same lock that sets done, so a caller arriving next leads a new flight
    // instead of joining a finished one.
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  finished_.NotifyAll();
}

// Leadership moves with gate_; the emptied ticket's destructor then finishes nothing.
CRenderGate::CTicket::CTicket(CTicket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      key_(std::move(other.key_)),
      flight_(std::move(other.flight_)),
      timed_out_(other.timed_out_),
      outcome_(std::move(other.outcome_)) {}

CRenderGate::CTicket::~CTicket() {
  if (gate_) Finish(kAbandoned, {});
}

void CRenderGate::CTicket::Finish(int32_t code, std::u16string_view path) {
  if (!gate_) return;
  // Clearing gate_ first makes a second Finish, including the destructor's, do nothing.
  CRenderGate* gate = std::exchange(gate_, nullptr);
  gate->Finish(key_, flight_, Outcome{code, std::u16string(path)});
}

}  // namespace vt4::cache
