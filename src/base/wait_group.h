#pragma once
// Counts running tasks; Wait() returns once the count is back to zero.
#include <condition_variable>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(m_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
