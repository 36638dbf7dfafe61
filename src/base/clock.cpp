#include "base/clock.h"

#include <thread>

namespace base {

void Clock::SleepFor(Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  TimePoint deadline = Now() + d;
  while (Now() < deadline) WaitUntil(cv, lock, deadline);
}

namespace {
class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
};
}  // namespace

Clock& SystemClock() {
  static auto* clock = new Steady;
  return *clock;
}

void ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint) {
  {
    std::lock_guard g(m_);
    ++sleepsAtEpoch_;
  }
  cv_.notify_all();
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::Advance(Duration d) {
  now_.fetch_add(d.count());
  Settle();
}

bool ManualClock::Settle(std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  ++epoch_;
  sleepsAtEpoch_ = 0;
  return cv_.wait_for(g, limit, [&] { return sleepsAtEpoch_ >= 2; });
}

}  // namespace base
