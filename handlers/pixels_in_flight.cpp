/*
 * Keeps one running total of held pixels under a mutex, with one condition variable waking the
 * queued callers. Reserve adds to the total and records the amount in a CReservation, whose
 * Release or destructor takes it off again through Give, so the counter must outlive its
 * reservations.
 */
#include "handlers/pixels_in_flight.h"

#include <algorithm>
#include <utility>

namespace vt4::handlers {

CPixelsInFlight::CReservation::CReservation(CReservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), pixels_(std::exchange(other.pixels_, 0)) {}

CPixelsInFlight::CReservation& CPixelsInFlight::CReservation::operator=(
    CReservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    pixels_ = std::exchange(other.pixels_, 0);
  }
  return *this;
}

void CPixelsInFlight::CReservation::Release() {
  if (owner_) owner_->Give(pixels_);
  owner_ = nullptr;
  pixels_ = 0;
}

bool CPixelsInFlight::Reserve(int64_t pixels, int64_t limit, Clock::time_point deadline,
                              CReservation* out) {
  // Give takes lock_ itself, so an earlier reservation has to go back before the lock is taken
  // below.
  out->Release();
  if (limit <= 0 || pixels <= 0) return true;
  // With a limit of 100, a request for 250 counts as 100 and so enters only once in_flight_ is 0.
  pixels = std::min(pixels, limit);  // more than the whole bound: it runs alone
  std::unique_lock<std::mutex> hold(lock_);
  const uint64_t id = next_id_++;
  queue_.push_back(id);
  const bool entered = freed_.wait_until(
      hold, deadline, [&] { return queue_.front() == id && in_flight_ + pixels <= limit; });
  // Done on a timeout too: an id left at the front would block everyone behind it.
  queue_.remove(id);
  if (entered) {
    in_flight_ += pixels;
    out->owner_ = this;
    out->pixels_ = pixels;
  }
  hold.unlock();
  freed_.notify_all();  // the next in line may fit as well
  return entered;
}

void CPixelsInFlight::Give(int64_t pixels) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    in_flight_ -= pixels;
  }
  freed_.notify_all();
}

int64_t CPixelsInFlight::InFlight() const {
  std::lock_guard<std::mutex> hold(lock_);
  return in_flight_;
}

int CPixelsInFlight::Queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(queue_.size());
}

}  // namespace vt4::handlers
