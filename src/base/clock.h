#pragma once
// Monotonic time that tests can drive (tests/support has their hand-moved clock). Code that
// waits on time takes a Clock&.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps on `cv` (whose mutex `lock` holds) until notified or until `deadline` on this clock;
  // it may return early, so callers check their condition and Now() again.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
  // Plain sleep on this clock.
  void SleepFor(Duration d);
};

Clock& SystemClock();

}  // namespace base
