#pragma once
// A closeable queue between threads, bounded (capacity > 0) or unbuffered (capacity 0: a send
// returns only once a receiver has taken the value). Sends and receives end early when their
// stop token is cancelled.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace base {

enum class Received { Value, Timeout, Closed, Cancelled };

template <class T>
class Channel {
 public:
  // The slots are made once, so passing values through allocates nothing.
  explicit Channel(std::size_t capacity) : capacity_(capacity), slots_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the token was cancelled or the channel closed first; the value is then dropped.
  bool Send(T value, std::stop_token stop = {}) {
    // Registered before the lock: a callback on an already cancelled token runs right here.
    std::stop_callback wake(stop, [this] { notifyAll(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || stop.stop_requested() || count_ < slots_.size(); });
    if (closed_ || stop.stop_requested()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
    std::uint64_t mine = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return taken_ >= mine || closed_ || stop.stop_requested(); });
      if (taken_ < mine) {
        // Nobody took it: withdraw it, so an unbuffered send never completes unseen.
        if (count_ > 0) {
          --count_;
          --pushed_;
        }
        return false;
      }
    }
    return true;
  }

  // Bounded channels only: puts the value in when there is room and the channel is open, and
  // never waits. False otherwise; the value is then dropped.
  bool TrySend(T value) {
    std::lock_guard lock(m_);
    if (capacity_ == 0 || closed_ || count_ == slots_.size()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // Waits for a value until `deadline` on `clock`, cancellation, close (once drained) or Wake.
  Received Receive(T& out, std::stop_token stop = {}, Clock& clock = SystemClock(),
                   TimePoint deadline = TimePoint::max()) {
    // Registered before the lock: a callback on an already cancelled token runs right here.
    std::stop_callback wake(stop, [this] { notifyAll(); });
    std::unique_lock lock(m_);
    for (;;) {
      if (stop.stop_requested()) return Received::Cancelled;
      if (count_ > 0) {
        out = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        ++taken_;
        cv_.notify_all();
        return Received::Value;
      }
      if (closed_) return Received::Closed;
      if (std::exchange(woken_, false)) return Received::Timeout;
      if (deadline != TimePoint::max() && clock.Now() >= deadline) return Received::Timeout;
      clock.WaitUntil(cv_, lock, deadline);
    }
  }

  // Ends the receiver's wait under way, or its next one when none is, with Received::Timeout as
  // if its deadline had come: a receiver that waits for more than values is told to look.
  void Wake() {
    std::lock_guard lock(m_);
    woken_ = true;
    cv_.notify_all();
  }

  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  void notifyAll() {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }

  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace base
