#include <gtest/gtest.h>

#include <mutex>
#include <thread>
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

TEST(PacketChan, RestEndsWhenTheWatchdogAsksOrOnStop) {
  steam::PacketChan chan(100, base::SystemClock());
  chan.Ticks(base::SystemClock().Now(), std::chrono::hours(1));
  chan.Want(false);
  for (bool byStop : {false, true}) {
    std::stop_source stop;
    std::atomic<bool> rested{false};
    std::jthread reader([&] {
      chan.Rest(stop.get_token());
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

// A resting reader reads once a tick, just before it, whenever its rest began: what it notes
// is there when the tick looks, and a stream costs one wake-up a tick.
TEST(PacketChan, ReaderRestsUntilJustBeforeEachTick) {
  base::ManualClock clock;
  steam::PacketChan chan(100, clock);
  const base::TimePoint origin = clock.Now() + 300ms;  // the watchdog's start
  chan.Ticks(origin, 1s);
  chan.Want(false);
  std::mutex m;
  std::vector<base::Duration> reads;
  std::jthread reader([&](std::stop_token ctx) {
    while (!ctx.stop_requested()) {
      chan.Rest(ctx);
      std::lock_guard lock(m);
      reads.push_back(clock.Now() - origin);
    }
  });
  clock.Settle();
  for (int i = 0; i < 700; ++i) clock.Advance(5ms);  // 3.5 s
  reader.request_stop();
  reader.join();
  const base::Duration ahead = steam::PacketChan::ReadAhead;
  // The last one ends with the stop, at 3.2 s, in the rest towards the fourth tick.
  EXPECT_EQ(reads, (std::vector<base::Duration>{1s - ahead, 2s - ahead, 3s - ahead, 3200ms}));

  // A rest that begins inside the lead time lasts to the tick after next, not zero.
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead), origin + 3s - ahead);
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead / 2), origin + 3s - ahead);
  EXPECT_EQ(chan.NextRead(origin + 2s - ahead - 1ns), origin + 2s - ahead);
}

}  // namespace
