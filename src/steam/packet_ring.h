#pragma once
// The packet source's buffer: a fixed ring of packets between one reading thread and one device
// loop. The reader decodes straight into a free slot, and each side wakes the other only when
// that side is waiting, so a busy stream costs no wake-ups and no allocations.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/channel.h"
#include "steam/decoder.h"

namespace steam {

class packetRing {
 public:
  explicit packetRing(std::size_t capacity) : slots_(new Packet[capacity]), capacity_(capacity) {}
  packetRing(const packetRing&) = delete;
  packetRing& operator=(const packetRing&) = delete;

  // Producer: the next free slot, waiting while the ring is full; null once `stop` is requested.
  // The slot is the producer's until Commit.
  Packet* Reserve(std::stop_token stop) {
    std::unique_lock lock(m_);
    if (count_ == capacity_) {
      producerWaiting_ = true;
      cv_.wait(lock, stop, [&] { return count_ < capacity_; });
      producerWaiting_ = false;
    }
    if (stop.stop_requested()) return nullptr;
    return &slots_[(head_ + count_) % capacity_];
  }

  void Commit() {
    std::lock_guard lock(m_);
    ++count_;
    if (consumerWaiting_) cv_.notify_all();
  }

  // No more packets: the consumer gets Closed once the ring is empty.
  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  // Consumer: the oldest packet, or Cancelled, or Closed once closed and empty.
  base::Received Pop(Packet& out, std::stop_token stop) {
    std::unique_lock lock(m_);
    if (count_ == 0 && !closed_) {
      consumerWaiting_ = true;
      cv_.wait(lock, stop, [&] { return count_ > 0 || closed_; });
      consumerWaiting_ = false;
    }
    if (stop.stop_requested()) return base::Received::Cancelled;
    if (count_ == 0) return base::Received::Closed;
    out = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    if (producerWaiting_) cv_.notify_all();
    return base::Received::Value;
  }

 private:
  std::unique_ptr<Packet[]> slots_;
  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool consumerWaiting_ = false;
  bool producerWaiting_ = false;
  bool closed_ = false;
};

}  // namespace steam
