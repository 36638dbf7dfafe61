// Live capture with only server status queries on the wire (a2s_server.py answers on
// 127.0.0.1:27015, and a second program queries it all along, as a server browser does): they
// never count as the player's traffic, so the status stays red and the reconnect attempts go on
// every 31 s. The watchdog runs on a driven clock; the capture is real.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "capture_support.h"
#include "platform/capture_library.h"
#include "platform/network_device.h"
#include "platform/udp_socket.h"
#include "steam/packet_chan.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"
#include "support/manual_clock.h"

namespace {

using namespace steam_test;

const std::string answerLine = "Server status: ZORV Loopback, de_dust2, 7/24 players, 0 ms";

TEST(QueryCapture, QueryTrafficIsNotThePlayersTraffic) {
  testing_support::CapturedLog log;
  auto devices = platform::FindAllCaptureDevices();
  ASSERT_TRUE(devices);
  // As the monitor does: the library's pseudo-devices (a message bus among them) stay closed.
  std::erase_if(*devices, [](const platform::CaptureDevice& d) { return !platform::IsNetworkDevice(d.name); });
  // The monitor's fan-in, with the watchdog and the query on clocks of the test's own. Every
  // thread below has its own token: whatever ends the test stops and joins them.
  base::ManualClock watchClock, queryClock;
  auto query = std::make_shared<steam::ServerQuery>("127.0.0.1:27015", queryClock);
  steam::PacketChan packets(100, watchClock);
  steam::RunFilter filter;
  std::vector<std::jthread> capture;
  for (const platform::CaptureDevice& d : *devices)
    capture.emplace_back([&, name = d.name](std::stop_token ctx) {
      (void)steam::monitorDevice(ctx, name, packets, filter, base::SystemClock());
    });
  filter.Resolve("localhost", &query->LocalPort());
  ASSERT_TRUE(Eventually([&] {
    auto m = log.Messages();
    long opened = Count(m, "Start monitoring packets");
    long skipped =
        std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.rfind("Could not listen", 0) == 0; });
    return opened >= 1 && std::size_t(opened + skipped) == devices->size();
  }));

  CountingWindow win;
  steam::RunStatus status;
  std::atomic<bool>& flag = status.ConnectionStatus;
  std::mutex m;
  std::vector<base::Duration> attempts;
  steam::RunParts parts;
  parts.clock = &watchClock;
  parts.query = query;
  parts.launch = [&](const std::string&) {
    std::lock_guard lock(m);
    attempts.push_back(watchClock.Now().time_since_epoch());
    return base::Status{};
  };
  std::jthread watchdog([&](std::stop_token ctx) { steam::watchPackets(ctx, packets, status, &win, parts); });
  watchClock.Settle();
  auto attemptCount = [&] {
    std::lock_guard lock(m);
    return attempts.size();
  };

  // Query traffic (the tooltip's, every 5 s, and a server browser's all along) while the
  // watchdog counts down, and after each attempt this process's own query and log line.
  query->Watch(true);
  ASSERT_TRUE(Eventually([&] { return query->Latest() && query->Latest()->answered; })) << "the server did not answer";
  for (std::size_t n = 1; n <= 2; ++n) {
    while (attemptCount() < n) {
      watchClock.Advance(std::chrono::milliseconds(500));
      queryClock.Advance(std::chrono::milliseconds(500));
      ASSERT_FALSE(flag.load()) << "query traffic counted as the player's";
    }
    ASSERT_TRUE(Eventually([&] {
      queryClock.Advance(std::chrono::milliseconds(500));
      return Count(log.Messages(), answerLine) == long(n);
    }));
  }
  query->Watch(false);
  {
    std::lock_guard lock(m);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[0]).count(), 33, 1);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[1] - attempts[0]).count(), 31, 0.6);
  }

  // A datagram of the player's own after the queries' (the capture keeps the order): it turns
  // the status green, and its flow is the only one the watchdog ever saw.
  platform::UdpSocket player =
      *platform::UdpSocket::Connect(std::array<std::uint8_t, 4>{127, 0, 0, 1}, steam::GamePort);
  const std::uint8_t game[] = {1, 2, 3, 4};
  ASSERT_TRUE(Eventually([&] {
    (void)player.Send(game);
    return flag.load();
  }));
  std::string flow = "127.0.0.1->127.0.0.1 ; " + std::to_string(player.LocalPort()) + "->27015";
  auto messages = log.Messages();
  long flows = std::count_if(messages.begin(), messages.end(),
                             [](const std::string& l) { return l.find(" ; ") != std::string::npos; });
  EXPECT_EQ(flows, 1);
  EXPECT_EQ(Count(messages, flow), 1) << "want " << flow;
}

}  // namespace
