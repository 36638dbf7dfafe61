#pragma once
// The clock that tests drive by hand, in place of base::SystemClock().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace base {

// A clock that only moves when told to. Waiters poll briefly in real time, so Advance never
// has to reach into their locks; Settle() tells when a waiter has caught up with the present.
class ManualClock final : public Clock {
 public:
  TimePoint Now() override { return TimePoint(Duration(now_.load())); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;
  // Moves the time on, then settles (below); `settle` false when the waiter is to end, not sleep again.
  void Advance(Duration d, bool settle = true);
  // Returns once a waiter has gone back to sleep twice since this call, so whatever it was
  // woken for (a new time, a value put into a channel before the call) has been handled.
  // Returns false after `limit` of real time without that.
  bool Settle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  std::atomic<std::int64_t> now_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t epoch_ = 0;
  std::uint64_t sleepsAtEpoch_ = 0;
};

}  // namespace base
