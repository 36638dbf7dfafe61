#include <gtest/gtest.h>

#include <array>
#include <condition_variable>

#include "capture_support.h"
#include "platform/capture_library.h"
#include "platform/udp_socket.h"
#include "steam/game_traffic.h"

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
