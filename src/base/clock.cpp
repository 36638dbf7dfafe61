/*
 * Gives Clock its steady-clock implementation and a plain sleep built on WaitUntil.
 */
#include "base/clock.h"

namespace base {

void Clock::SleepFor(Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The condition variable is local and never notified, so only the deadline ends the sleep; the
  // loop absorbs early returns.
  TimePoint deadline = Now() + d;
  while (Now() < deadline) WaitUntil(cv, lock, deadline);
}

namespace {
class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    // TimePoint::max() means no deadline: only a notification ends the wait.
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
};
}  // namespace

Clock& SystemClock() {
  // Never deleted, so the clock stays usable during static destruction.
  static auto* clock = new Steady;
  return *clock;
}

}  // namespace base
