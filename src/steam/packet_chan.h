#pragma once
// The packet queue between the device readers and the watchdog. The watchdog only needs to
// know that packets come, and, when one ends a silence, its flows. So every packet only notes
// its arrival (a clock reading and a flag test); a packet goes through the queue of 100, and
// wakes the watchdog, only while the watchdog shows no connection and has asked for packets.
// Otherwise the readers rest between the watchdog's ticks, and one of them reads for all.
// A reader waits while the queue is full, as before.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "steam/decoder.h"

namespace steam {

class PacketChan {
 public:
  PacketChan(std::size_t capacity, base::Clock& clock) : clock_(clock), queue_(capacity) {}
  PacketChan(const PacketChan&) = delete;
  PacketChan& operator=(const PacketChan&) = delete;

  // Reader side: every captured packet comes here. False when `ctx` was cancelled while the
  // reader waited for room in the queue; the packet is then dropped.
  bool Send(const Packet& packet, std::stop_token ctx = {}) {
    lastArrival_.store(clock_.Now().time_since_epoch().count());
    if (!wanted_.load()) return true;
    return queue_.Send(packet, ctx);
  }

  // What a resting reader lends the others: a read of all that its device has queued. One of the
  // resting readers makes these reads for all of them at each tick, so that however many devices
  // carry the stream the program wakes once a tick for them. False when the reader must read
  // for itself (a failed read, the end of its stream, a device that went down): its rest ends.
  class Queued {
   public:
    virtual bool ReadQueued() = 0;

   protected:
    ~Queued() = default;
  };

  // Reader side: while the watchdog shows a connection, a packet needs no prompt hand-over: the
  // watchdog looks at arrivals only at its ticks. So a reader that has just noted one rests, and
  // ReadAhead before each tick what queued up on the resting readers' devices is read, by one of
  // them. The rest ends when the watchdog asks for packets, when `ctx` is cancelled, or when a
  // read of `mine` says so; never while another reader reads `mine`.
  bool Wanted() const { return wanted_.load(); }
  void Rest(std::stop_token ctx, Queued& mine) {
    std::stop_callback wake(ctx, [this] { notifyAll(); });
    std::unique_lock lock(m_);
    Resting me{&mine};
    resting_.push_back(&me);
    base::TimePoint deadline{};
    while (!wanted_.load() && !ctx.stop_requested() && !me.ownRead) {
      if (!reader_) {
        reader_ = &me;  // from the next tick on, after the reads of the one before
        deadline = NextRead(clock_.Now());
      }
      if (reader_ != &me) {
        clock_.WaitUntil(cv_, lock, base::TimePoint::max());
      } else if (clock_.Now() < deadline) {
        clock_.WaitUntil(cv_, lock, deadline);
      } else {
        readAllQueued(lock);
        deadline = NextRead(clock_.Now());
      }
    }
    me.leaving = true;
    while (me.read) clock_.WaitUntil(cv_, lock, base::TimePoint::max());
    std::erase(resting_, &me);
    if (reader_ == &me) reader_ = nullptr;
    cv_.notify_all();  // another resting reader reads at the ticks now
  }
  // When a reader resting at `now` reads next: ReadAhead before the first tick after that.
  base::TimePoint NextRead(base::TimePoint now) const {
    const base::Duration period(tickPeriod_.load());
    if (period <= base::Duration::zero()) return now;  // no ticks yet
    const base::TimePoint origin{base::Duration(tickOrigin_.load())};
    const base::Duration ahead = std::max(now + ReadAhead - origin, base::Duration::zero());
    return origin + period * (ahead / period + 1) - ReadAhead;
  }
  // Time enough for a reader to note what it reads before the tick looks.
  static constexpr base::Duration ReadAhead = std::chrono::milliseconds(25);

  // Reader side: the device captures with its filter. The first call starts the watchdog.
  void Capturing() {
    std::lock_guard lock(m_);
    capturing_ = true;
    cv_.notify_all();
  }

  // Watchdog side: waits until a device captures, so that a silence is never counted while
  // nothing is captured (a filter that takes long to set up). False when `ctx` is cancelled first.
  bool WaitCapturing(std::stop_token ctx) {
    std::stop_callback wake(ctx, [this] { notifyAll(); });
    std::unique_lock lock(m_);
    while (!capturing_ && !ctx.stop_requested()) clock_.WaitUntil(cv_, lock, base::TimePoint::max());
    return capturing_;
  }

  // Watchdog side.
  base::Received Receive(Packet& out, std::stop_token ctx, base::Clock& clock, base::TimePoint deadline) {
    return queue_.Receive(out, ctx, clock, deadline);
  }
  // When the last packet came; the epoch of the clock when none has.
  base::TimePoint LastArrival() const { return base::TimePoint(base::Duration(lastArrival_.load())); }
  // The watchdog's ticks: `origin` plus whole periods. Set before the first Want(false).
  void Ticks(base::TimePoint origin, base::Duration period) {
    tickOrigin_.store(origin.time_since_epoch().count());
    tickPeriod_.store(period.count());
  }
  // Any thread: the watchdog's wait ends at once, for it to look at what else it waits for.
  void Wake() { queue_.Wake(); }
  // Asks for packets (true) while no connection is shown, or stops asking (false).
  void Want(bool wanted) {
    wanted_.store(wanted);
    if (wanted) notifyAll();
  }
  void Close() { queue_.Close(); }

 private:
  void notifyAll() {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }

  struct Resting {
    Queued* queued;
    std::uint64_t round = 0;  // the last tick's read that took it in
    bool read = false;        // another reader reads it now
    bool ownRead = false;     // its reader is to read for itself
    bool leaving = false;     // its reader waits for the read to end
  };

  // One tick's read of every resting reader's device, one after another, without the lock: a
  // reader that comes to rest meanwhile is read too, one that leaves waits for its read to end.
  void readAllQueued(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t round = ++rounds_;
    for (;;) {
      auto next = std::find_if(resting_.begin(), resting_.end(), [&](Resting* r) { return r->round != round; });
      if (next == resting_.end()) return;
      Resting& r = **next;
      r.round = round;
      r.read = true;
      lock.unlock();
      const bool fine = r.queued->ReadQueued();
      lock.lock();
      r.read = false;
      r.ownRead = r.ownRead || !fine;
      // Only a reader that waits for this read, or must now read for itself, is woken: the
      // others sleep on through the tick.
      if (r.leaving || !fine) cv_.notify_all();
    }
  }

  base::Clock& clock_;
  base::Channel<Packet> queue_;
  // Sequentially consistent, with the reader storing the arrival before reading the wish and
  // the watchdog storing the wish before reading the arrival: a packet that comes while the
  // watchdog starts asking is either seen in LastArrival or sent through the queue.
  std::atomic<std::int64_t> lastArrival_{0};
  std::atomic<bool> wanted_{true};
  // Written before wanted_ first turns false, and read by a reader only after it saw it false.
  std::atomic<std::int64_t> tickOrigin_{0};
  std::atomic<std::int64_t> tickPeriod_{0};
  std::mutex m_;
  std::condition_variable_any cv_;
  bool capturing_ = false;
  std::vector<Resting*> resting_;  // under m_
  Resting* reader_ = nullptr;      // the one that reads at the ticks
  std::uint64_t rounds_ = 0;
};

}  // namespace steam
