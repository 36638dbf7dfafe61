#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "steam/packet_chan.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;

steam::Packet portPacket(std::uint16_t port) {
  steam::Packet p;
  p.layers.transport = steam::TransportFlow{27015, port};
  return p;
}

TEST(PacketChan, PacketsGoThroughTheQueueOnlyWhileAskedForAndAlwaysNoteTheirArrival) {
  base::ManualClock clock;
  steam::PacketChan chan(100, clock);
  steam::Packet got;
  auto now = [&] { return clock.Now(); };

  // Asked for at first (a run that shows no connection).
  clock.Advance(5s);
  ASSERT_TRUE(chan.Send(portPacket(1)));
  EXPECT_EQ(chan.LastArrival(), now());
  ASSERT_EQ(chan.Receive(got, {}, clock, now()), base::Received::Value);
  EXPECT_EQ(got.layers.transport->dst, 1);

  chan.Want(false);
  clock.Advance(1s);
  ASSERT_TRUE(chan.Send(portPacket(2)));
  EXPECT_EQ(chan.LastArrival(), now()) << "a packet not handed over still counts";
  EXPECT_EQ(chan.Receive(got, {}, clock, now()), base::Received::Timeout);

  chan.Want(true);
  ASSERT_TRUE(chan.Send(portPacket(3)));
  ASSERT_EQ(chan.Receive(got, {}, clock, now()), base::Received::Value);
  EXPECT_EQ(got.layers.transport->dst, 3);
}

TEST(PacketChan, ReaderWaitsWhileTheQueueIsFullUntilRoomOrCancellation) {
  steam::PacketChan chan(2, base::SystemClock());
  ASSERT_TRUE(chan.Send(portPacket(1)));
  ASSERT_TRUE(chan.Send(portPacket(2)));
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread reader([&] { result = chan.Send(portPacket(3), stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1) << "a full queue did not hold the reader";
  stop.request_stop();
  reader.join();
  EXPECT_EQ(result.load(), 0);

  // The dropped packet never reaches the watchdog.
  steam::Packet got;
  for (int want : {1, 2}) {
    ASSERT_EQ(chan.Receive(got, {}, base::SystemClock(), base::SystemClock().Now()), base::Received::Value);
    EXPECT_EQ(got.layers.transport->dst, want);
  }
  EXPECT_EQ(chan.Receive(got, {}, base::SystemClock(), base::SystemClock().Now()), base::Received::Timeout);
}

// A resting reader's device, as the tick's reads see it: when and in which thread each was read.
struct Device final : steam::PacketChan::Queued {
  explicit Device(base::Clock& clock) : clock(clock) {}
  bool ReadQueued() override {
    std::lock_guard lock(m);
    reads.emplace_back(clock.Now(), std::this_thread::get_id());
    return fine;
  }
  std::vector<base::Duration> times(base::TimePoint origin) {
    std::lock_guard lock(m);
    std::vector<base::Duration> out;
    for (const auto& r : reads) out.push_back(r.first - origin);
    return out;
  }
  base::Clock& clock;
  std::mutex m;
  std::vector<std::pair<base::TimePoint, std::thread::id>> reads;
  std::atomic<bool> fine{true};
};

TEST(PacketChan, RestEndsWhenTheWatchdogAsksOrOnStop) {
  steam::PacketChan chan(100, base::SystemClock());
  chan.Ticks(base::SystemClock().Now(), std::chrono::hours(1));
  chan.Want(false);
  for (bool byStop : {false, true}) {
    std::stop_source stop;
    std::atomic<bool> rested{false};
    Device device(base::SystemClock());
    std::jthread reader([&] {
      chan.Rest(stop.get_token(), device);
      rested = true;
    });
    if (byStop) {
      stop.request_stop();
    } else {
      chan.Want(true);
    }
    reader.join();  // would hang for the hour
    EXPECT_TRUE(rested.load());
    chan.Want(false);
  }
}

// Resting readers are read once a tick, just before it, whenever their rests began, and all of
// them by one of the resting readers: a stream on two devices costs one wake-up a tick. A read
// that says so ends its reader's rest, and another reader reads at the ticks from then on.
TEST(PacketChan, OneRestingReaderReadsAllJustBeforeEachTick) {
  base::ManualClock clock;
  steam::PacketChan chan(100, clock);
  const base::TimePoint origin = clock.Now() + 300ms;  // the watchdog's start
  chan.Ticks(origin, 1s);
  chan.Want(false);
  Device first(clock), second(clock);
  std::atomic<int> firstRests{0};
  std::jthread a([&](std::stop_token ctx) {
    while (!ctx.stop_requested() && first.fine) {
      chan.Rest(ctx, first);
      ++firstRests;
    }
  });
  std::jthread b([&](std::stop_token ctx) { chan.Rest(ctx, second); });
  const std::thread::id secondThread = b.get_id();
  clock.Settle();
  for (int i = 0; i < 500; ++i) clock.Advance(5ms);  // 2.5 s
  first.fine = false;                                // its device's read at the third tick fails
  for (int i = 0; i < 400; ++i) clock.Advance(5ms);  // 4.5 s
  a.join();
  b.request_stop();
  b.join();
  // Two readers sleep on the clock: a read may come one step of it late.
  const base::Duration ahead = steam::PacketChan::ReadAhead;
  auto readsAt = [&](Device& d, std::vector<base::Duration> want) {
    std::vector<base::Duration> got = d.times(origin);
    bool near = got.size() == want.size();
    for (std::size_t i = 0; near && i < got.size(); ++i) near = got[i] >= want[i] && got[i] <= want[i] + 5ms;
    return near;
  };
  EXPECT_EQ(firstRests.load(), 1);
  EXPECT_TRUE(readsAt(first, {1s - ahead, 2s - ahead, 3s - ahead})) << testing::PrintToString(first.times(origin));
  EXPECT_TRUE(readsAt(second, {1s - ahead, 2s - ahead, 3s - ahead, 4s - ahead}))
      << testing::PrintToString(second.times(origin));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(first.reads[i].second, second.reads[i].second) << "tick " << i + 1 << " was read by two threads";
  EXPECT_EQ(second.reads[3].second, secondThread) << "the reader left resting did not take over";

  // A rest that begins inside the lead time lasts to the tick after next, not zero.
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead), origin + 3s - ahead);
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead / 2), origin + 3s - ahead);
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead - 1ns), origin + 2s - ahead);
}

}  // namespace
