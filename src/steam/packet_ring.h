#pragma once
// The packet source's buffer: a fixed ring of packets between one reading thread and one device
// loop. The reader decodes straight into a free slot, and each side wakes the other only when
// that side is waiting, so a busy stream costs no wake-ups and no allocations. Slots are made
// in chunks as the ring first reaches them: a short run on a quiet device stays small.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/channel.h"
#include "steam/decoder.h"

namespace steam {

class packetRing {
 public:
  explicit packetRing(std::size_t capacity) : chunks_((capacity + chunkSize - 1) / chunkSize), capacity_(capacity) {}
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
    std::size_t at = (head_ + count_) % capacity_;
    std::unique_ptr<Packet[]>& chunk = chunks_[at / chunkSize];
    if (!chunk) chunk.reset(new Packet[chunkSize]);
    return &chunk[at % chunkSize];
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
    out = chunks_[head_ / chunkSize][head_ % chunkSize];
    head_ = (head_ + 1) % capacity_;
    --count_;
    if (producerWaiting_) cv_.notify_all();
    return base::Received::Value;
  }

 private:
  static constexpr std::size_t chunkSize = 32;
  std::vector<std::unique_ptr<Packet[]>> chunks_;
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
