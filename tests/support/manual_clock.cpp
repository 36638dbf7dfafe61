#include "support/manual_clock.h"

namespace base {

void ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint) {
  {
    std::lock_guard g(m_);
    ++sleepsAtEpoch_;
  }
  cv_.notify_all();
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::Advance(Duration d, bool settle) {
  now_.fetch_add(d.count());
  if (settle) Settle();
}

bool ManualClock::Settle(std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  ++epoch_;
  sleepsAtEpoch_ = 0;
  return cv_.wait_for(g, limit, [&] { return sleepsAtEpoch_ >= 2; });
}

}  // namespace base
