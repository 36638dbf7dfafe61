// Live capture with only the server status query's datagrams on the wire (a2s_server.py answers
// on 127.0.0.1:27015): they never count as the player's traffic, so the status stays red and the
// reconnect attempts go on every 31 s. The watchdog runs on a driven clock; the capture is real.
#include <gtest/gtest.h>

#include <vector>

#include "capture_support.h"
#include "platform/capture_library.h"
#include "steam/packet_chan.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"
#include "support/manual_clock.h"
#include "udp_sender.h"

namespace {

using namespace steam_test;

const std::string answerLine = "Server status: ZORV Loopback, de_dust2, 7/24 players, 0 ms";

TEST(QueryCapture, QueryTrafficIsNotThePlayersTraffic) {
  testing_support::CapturedLog log;
  auto devices = platform::FindAllCaptureDevices();
  ASSERT_TRUE(devices);
  // The monitor's fan-in, with the watchdog on a clock of the test's own.
  base::ManualClock watchClock, queryClock;
  steam::PacketChan packets(100, watchClock);
  std::stop_source stop;
  std::vector<std::jthread> capture;
  for (const platform::CaptureDevice& d : *devices)
    capture.emplace_back([&, name = d.name] { steam::monitorDevice(stop.get_token(), name, packets); });
  ASSERT_TRUE(Eventually([&] {
    auto m = log.Messages();
    long opened = Count(m, "Start monitoring packets");
    long skipped = std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.rfind("Could not listen", 0) == 0; });
    return opened >= 1 && std::size_t(opened + skipped) == devices->size();
  }));

  steam::ServerQuery query("127.0.0.1:27015", queryClock);
  steam::SetAttemptListener([&] { query.LogNext(); });
  CountingWindow win;
  std::atomic<bool> flag{false};
  std::atomic<std::int64_t> retryIn{0};
  std::mutex m;
  std::vector<base::Duration> attempts;
  std::jthread watchdog([&] {
    steam::watchPackets(stop.get_token(), packets, flag, retryIn, &win, watchClock, [&](const std::string&) {
      std::lock_guard lock(m);
      attempts.push_back(watchClock.Now().time_since_epoch());
      return base::Status{};
    });
  });
  watchClock.Settle();
  struct stopFirst {
    std::stop_source& s;
    ~stopFirst() { s.request_stop(); }
  } stopOnAnyReturn{stop};  // destroyed before the threads, which then end
  auto attemptCount = [&] {
    std::lock_guard lock(m);
    return attempts.size();
  };

  // Query traffic (the tooltip's, every 5 s) while the watchdog counts down, and after each
  // attempt its own query and log line.
  query.Watch(true);
  ASSERT_TRUE(Eventually([&] { return query.Latest() && query.Latest()->answered; })) << "the server did not answer";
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
  query.Watch(false);
  {
    std::lock_guard lock(m);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[0]).count(), 33, 1);
    EXPECT_NEAR(std::chrono::duration<double>(attempts[1] - attempts[0]).count(), 31, 0.6);
  }

  // A datagram of the player's own after the queries' (the capture keeps the order): it turns
  // the status green, and its flow is the only one the watchdog ever saw.
  UdpSender player;
  ASSERT_TRUE(player.Ok());
  ASSERT_TRUE(Eventually([&] {
    player.Send(27015);
    return flag.load();
  }));
  std::string flow = "127.0.0.1->127.0.0.1 ; " + std::to_string(player.LocalPort()) + "->27015";
  auto messages = log.Messages();
  long flows = std::count_if(messages.begin(), messages.end(), [](const std::string& l) { return l.find(" ; ") != std::string::npos; });
  EXPECT_EQ(flows, 1);
  EXPECT_EQ(Count(messages, flow), 1) << "want " << flow;

  stop.request_stop();
  watchdog.join();
  capture.clear();
  steam::SetAttemptListener({});
}

}  // namespace
