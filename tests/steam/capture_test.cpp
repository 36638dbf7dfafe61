#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <span>
#include <vector>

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

// One thread's view of the test's clock: the same time, and a count of that thread's sleeps on
// it, so that the test knows when it has done what the time's move woke it for (a reader, what
// was queued; the watchdog, its tick) and sleeps again.
class ThreadClock final : public base::Clock {
 public:
  explicit ThreadClock(base::ManualClock& time) : time_(time) {}
  base::TimePoint Now() override { return time_.Now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 base::TimePoint deadline) override {
    ++sleeps_;
    time_.WaitUntil(cv, lock, deadline);
  }
  // Returns once the thread has gone back to sleep twice since the call (the first may be one
  // it began before it saw the time move).
  bool Settle() {
    const long from = sleeps_.load();
    return Eventually([&] { return sleeps_.load() >= from + 2; });
  }

 private:
  base::ManualClock& time_;
  std::atomic<long> sleeps_{0};
};

// A capture of the test's own beside the reader's: it tells when the kernel has handed over the
// datagram that starts with `marker`, which a busy machine may do well after it was sent.
class Witness {
 public:
  Witness(const std::string& device, std::vector<std::uint8_t> marker) : marker_(std::move(marker)) {
    auto opened = platform::CaptureHandle::OpenLive(device, int(steam::SnapLength), false, 10);
    if (!opened || !opened->SetFilter("udp and port 27015", platform::UnknownNetmask)) return;
    handle_.emplace(std::move(*opened));
    linkType_ = handle_->Datalink();
    thread_ = std::jthread([this](std::stop_token ctx) {
      std::stop_callback wake(ctx, [this] { handle_->BreakLoop(); });
      while (!ctx.stop_requested() && !seen_) {
        handle_->WaitReady(100ms);
        handle_->Dispatch(1000, onFrame, this);
      }
    });
  }
  bool Ready() const { return handle_.has_value(); }
  bool Seen() const { return seen_.load(); }

 private:
  static void onFrame(void* user, const platform::CaptureFrame& frame) {
    auto* self = static_cast<Witness*>(user);
    std::size_t n = std::min<std::size_t>(frame.caplen, steam::SnapLength);
    std::span<const std::uint8_t> payload = steam::DecodeFrame(self->linkType_, std::span(frame.data, n)).udpPayload;
    if (payload.size() >= self->marker_.size() &&
        std::equal(self->marker_.begin(), self->marker_.end(), payload.begin()))
      self->seen_ = true;
  }

  std::vector<std::uint8_t> marker_;
  std::optional<platform::CaptureHandle> handle_;
  int linkType_ = 0;
  std::atomic<bool> seen_{false};
  std::jthread thread_;
};

// A second's packets at each rate come on lo while the reader rests (a connection is shown),
// then nothing more comes: the silence still turns the status red within 3.1 s of the last
// packet, as without a backlog. The reader and the watchdog run on a hand-driven clock; the
// capture is real.
TEST(Capture, BacklogNeverDelaysRed) {
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  const std::uint8_t game[32] = {1, 2, 3, 4};
  // The loopback device, by its address: "lo" natively, another name under Wine.
  std::string lo;
  auto devices = platform::FindAllCaptureDevices();
  ASSERT_TRUE(devices);
  for (const platform::CaptureDevice& d : *devices)
    for (const platform::CaptureAddress& a : d.addresses)
      if (a.addr.size == 4 && std::equal(loopback.begin(), loopback.end(), a.addr.bytes.begin())) lo = d.name;
  ASSERT_FALSE(lo.empty()) << "no device has 127.0.0.1";
  for (int rate : {128, 1000, 10000, 100000}) {
    SCOPED_TRACE(rate);
    testing_support::CapturedLog log;
    base::ManualClock time;
    ThreadClock readerClock(time), watchdogClock(time);
    steam::PacketChan packets(100, readerClock);
    steam::RunFilter filter;
    steam::RunStatus status;
    std::jthread reader(
        [&](std::stop_token ctx) { (void)steam::monitorDevice(ctx, lo, packets, filter, readerClock); });
    filter.Resolve("localhost", nullptr);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Start monitoring packets"); }));
    steam::RunParts parts;
    parts.clock = &watchdogClock;
    parts.launch = [](const std::string&) { return base::Status{}; };
    std::jthread watchdog(
        [&](std::stop_token ctx) { (void)steam::watchPackets(ctx, packets, status, nullptr, parts); });
    auto sender = platform::UdpSocket::Connect(loopback, steam::GamePort);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(Eventually([&] {
      (void)sender->Send(game);
      return status.ConnectionStatus.load();
    }));
    // Shown as connected: the reader rests, after its next read, until 25 ms before the tick at 1 s.
    // (A send that meets the ICMP error of an earlier one sends nothing.)
    for (int tries = 0; tries < 100 && !sender->Send(game); ++tries) {
    }
    ASSERT_TRUE(readerClock.Settle());
    time.Advance(100ms);
    const base::TimePoint last = time.Now();
    // A second of the stream, paced in real time as a server sends it, its last datagram marked.
    const std::uint8_t end[] = {0xEE, 'e', 'n', 'd'};
    Witness witness(lo, {std::begin(end), std::end(end)});
    ASSERT_TRUE(witness.Ready());
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const int perMs = std::max(1, rate / 1000);
    for (int i = 1; i < rate; ++i) {
      sent += sender->Send(game).has_value();  // some meet the ICMP error of one before
      if (i % perMs == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    }
    ASSERT_GT(sent, rate / 3);
    ASSERT_TRUE(Eventually([&] {
      (void)sender->Send(end);  // again should it meet an ICMP error
      return witness.Seen();
    }));
    // The kernel hands the reader a block of frames once it is full or 10 ms old (libpcap's
    // read timeout): wait that out in real time, so that the last packets are there to be read.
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
      ASSERT_TRUE(watchdogClock.Settle());  // the tick looked at
      if (!status.ConnectionStatus.load()) {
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
