#include <gtest/gtest.h>

#include <array>
#include <condition_variable>

#include "capture_support.h"
#include "platform/capture_library.h"
#include "platform/udp_socket.h"
#include "steam/game_traffic.h"
#include "steam/watch_packets.h"
#include "support/manual_clock.h"

namespace {

using namespace steam_test;

TEST(Capture, GameTrafficTurnsTheFlagOnAndStopWindsDown) {
  testing_support::CapturedLog log;
  CountingWindow win;
  MonitorRun run(&win, &log);
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  auto sender = platform::UdpSocket::Connect(loopback, steam::GamePort);
  auto other = platform::UdpSocket::Connect(loopback, steam::GamePort + 1);
  ASSERT_TRUE(sender && other);
  std::jthread traffic([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any pace;
    const std::uint8_t game[32] = {};
    while (!stop.stop_requested()) {
      // Nobody listens: every other send reports the port unreachable instead, which is fine.
      (void)sender->Send(game);
      (void)other->Send(game);  // beside the game's traffic; the filter keeps it out
      std::unique_lock lock(m);
      pace.wait_for(lock, stop, 20ms, [] { return false; });
    }
  });

  ASSERT_TRUE(Eventually([&] { return run.flag.load(); })) << "no game packet seen";
  // The watchdog sets the flag, then logs the flow and asks for the redraw.
  EXPECT_TRUE(Eventually([&] { return win.redraws.load() >= 1; })) << "no redraw after the flag";
  std::string flow = "127.0.0.1->127.0.0.1 ; " + std::to_string(sender->LocalPort()) + "->27015";
  EXPECT_TRUE(log.Contains(flow)) << "want " << flow;
  auto stopped = run.Stop();
  EXPECT_LT(stopped, 5s);
  traffic.request_stop();

  ExpectWoundDown(log);
  auto m = log.Messages();
  EXPECT_EQ(Count(m, flow), 1);  // a steady stream logs its flow once
  bool loopbackListed = std::any_of(m.begin(), m.end(), [](const std::string& line) {
    return line.rfind("Found device: {", 0) == 0 && line.find("{127.0.0.1 ff000000 ") != std::string::npos;
  });
  EXPECT_TRUE(loopbackListed);
}

TEST(Capture, StopWithoutTrafficWindsDownPromptly) {
  for (int round = 0; round < 3; ++round) {
    testing_support::CapturedLog log;
    MonitorRun run(nullptr, &log);
    ASSERT_TRUE(Eventually([&] { return Count(log.Messages(), "Start monitoring packets") >= 1; }));
    // Give the readers time to block in a read with nothing to capture.
    std::this_thread::sleep_for(200ms);
    auto stopped = run.Stop();
    EXPECT_LT(stopped, 5s);
    ExpectWoundDown(log);
  }
}

// The reader's view of the test's clock: the same time, and a count of the reader's sleeps on
// it, so that the test knows when a woken reader has read what was queued and rests again.
class ReaderClock final : public base::Clock {
 public:
  explicit ReaderClock(base::ManualClock& time) : time_(time) {}
  base::TimePoint Now() override { return time_.Now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 base::TimePoint deadline) override {
    ++sleeps_;
    time_.WaitUntil(cv, lock, deadline);
  }
  // Returns once the reader has gone back to sleep twice since the call (the first may be one
  // it began before it saw the time move).
  bool Settle() {
    const long from = sleeps_.load();
    return Eventually([&] { return sleeps_.load() >= from + 2; });
  }

 private:
  base::ManualClock& time_;
  std::atomic<long> sleeps_{0};
};

// A second's packets at each rate queue up on lo while the reader rests (a connection is shown),
// then nothing more comes: the silence still turns the status red within 3.1 s of the last
// packet, as without a backlog. The reader and the watchdog run on a hand-driven clock; the
// capture is real.
TEST(Capture, BacklogNeverDelaysRed) {
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  const std::uint8_t game[32] = {1, 2, 3, 4};
  for (int rate : {128, 1000, 10000, 100000}) {
    SCOPED_TRACE(rate);
    testing_support::CapturedLog log;
    base::ManualClock time;
    ReaderClock readerClock(time);
    steam::PacketChan packets(100, readerClock);
    steam::RunFilter filter;
    std::atomic<bool> flag{false};
    std::atomic<std::int64_t> retryIn{0};
    std::jthread reader(
        [&](std::stop_token ctx) { (void)steam::monitorDevice(ctx, "lo", packets, filter, readerClock); });
    filter.Resolve("localhost", nullptr);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Start monitoring packets"); }));
    std::jthread watchdog([&](std::stop_token ctx) {
      (void)steam::watchPackets(ctx, packets, flag, retryIn, nullptr, time,
                                [](const std::string&) { return base::Status{}; });
    });
    auto sender = platform::UdpSocket::Connect(loopback, steam::GamePort);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(Eventually([&] {
      (void)sender->Send(game);
      return flag.load();
    }));
    // Shown as connected: the reader rests, after its next read, until 25 ms before the tick at 1 s.
    (void)sender->Send(game);
    ASSERT_TRUE(readerClock.Settle());
    time.Advance(100ms);
    const base::TimePoint last = time.Now();
    int sent = 0;
    for (int i = 0; i < rate; ++i) sent += sender->Send(game).has_value();  // some meet the ICMP error of one before
    ASSERT_GT(sent, rate / 3);

    // The kernel hands a reader a block of frames once it is full or 10 ms old (libpcap's read
    // timeout): wait that out in real time, so that the last packets are there to be read.
    std::this_thread::sleep_for(50ms);

    // The reader wakes 25 ms before each tick; at the first wake it reads what queued up, and
    // rests again. After that nothing is queued: it waits on the device.
    base::TimePoint red{};
    for (bool first = true; time.Now() - last < 10s; first = false) {
      time.Advance(packets.NextRead(time.Now()) - time.Now());
      if (first) {
        ASSERT_TRUE(readerClock.Settle());
      }
      time.Advance(steam::PacketChan::ReadAhead);
      if (!flag.load()) {
        red = time.Now();
        break;
      }
    }
    ASSERT_NE(red, base::TimePoint{}) << "still green 10 s after the last packet";
    EXPECT_LE(red - last, 3100ms) << "red " << std::chrono::duration<double>(red - last).count()
                                  << " s after the last packet";
  }
}

TEST(Capture, DeviceThatCannotBeOpenedIsSkipped) {
  // The library names itself once, when first loaded: not this test's line, whatever ran before.
  (void)platform::FindAllCaptureDevices();
  testing_support::CapturedLog log;
  steam::PacketChan packets(100, base::SystemClock());
  steam::RunFilter filter;
  std::stop_source never;
  base::Result<bool> captured =
      steam::monitorDevice(never.get_token(), "zorv-no-such-device", packets, filter, base::SystemClock());
  ASSERT_TRUE(captured) << "skipped, not a failure";
  EXPECT_FALSE(*captured);
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("Could not listen on device zorv-no-such-device. Error: ", 0), 0u) << m[0];
  EXPECT_GT(m[0].size(), std::string("Could not listen on device zorv-no-such-device. Error: ").size());
  steam::Packet none;
  EXPECT_EQ(packets.Receive(none, {}, base::SystemClock(), base::SystemClock().Now()), base::Received::Timeout);
}

}  // namespace
