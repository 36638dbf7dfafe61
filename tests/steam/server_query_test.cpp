// The server status query against a loopback server (a2s_server.py runs this program): the log
// line after a reconnect attempt, the 1 s limit and the 5 s spacing on a driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "a2s_env.h"
#include "platform/udp_socket.h"
#include "steam/packet_chan.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;

const std::string attemptLine = "No connection for 30 seconds. Trying to connect to server";
const std::string answerLine = "Server status: ZORV Loopback, de_dust2, 7/24 players, 0 ms";
const std::string noAnswerLine = "Server status: no answer within 1 s";

long count(testing_support::CapturedLog& log, const std::string& m) {
  auto all = log.Messages();
  return std::count(all.begin(), all.end(), m);
}

// The watchdog's attempt, then the status line from the server (challenge answered, then the
// reply), logged in the background; both on driven clocks, so the ping is 0 ms.
TEST(ServerQuery, StatusLineAfterEachAttempt) {
  testing_support::CapturedLog log;
  base::ManualClock watchClock, queryClock;
  auto query = std::make_shared<steam::ServerQuery>(a2s_env::Address("ZORV_A2S_PORT"), queryClock);
  steam::PacketChan packets(1, watchClock);
  packets.Capturing();
  steam::RunStatus status;
  std::atomic<int> launches{0};
  steam::RunParts parts;
  parts.clock = &watchClock;
  parts.query = query;
  parts.waitForServer = false;  // only the queries that log after each attempt
  parts.launch = [&](const std::string&) {
    ++launches;
    return base::Status{};
  };
  // Its own token: a failed assertion below ends the test, and the watchdog with it.
  std::jthread watchdog([&](std::stop_token ctx) { steam::watchPackets(ctx, packets, status, nullptr, parts); });
  watchClock.Settle();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    while (launches < attempt) watchClock.Advance(500ms);
    ASSERT_TRUE(a2s_env::Eventually([&] { return count(log, answerLine) == attempt; })) << "attempt " << attempt;
    queryClock.Advance(steam::QueryInterval);  // the next attempt's query may go at once
  }
  watchdog.request_stop();
  watchdog.join();
  auto m = log.Messages();
  auto first = std::find(m.begin(), m.end(), attemptLine);
  ASSERT_NE(first, m.end());
  EXPECT_EQ(std::find(m.begin(), first, answerLine), first) << "a status line before the first attempt";
  EXPECT_EQ(count(log, attemptLine), 2);
  EXPECT_EQ(count(log, answerLine), 2);
  ASSERT_TRUE(query->Latest());
  EXPECT_EQ(steam::StatusTooltipText(*query->Latest()),
            "ZORV Loopback \u00B7 de_dust2 \u00B7 7/24 players \u00B7 0 ms");
}

// A server that never answers: nothing until the driven clock passes 1 s, then one line.
TEST(ServerQuery, NoAnswerWithinOneSecond) {
  testing_support::CapturedLog log;
  base::ManualClock clock;
  steam::ServerQuery query(a2s_env::Address("ZORV_A2S_SILENT_PORT"), clock);
  query.LogNext();
  clock.Settle();  // the request is out
  clock.Advance(900ms);
  EXPECT_EQ(count(log, noAnswerLine), 0);
  clock.Advance(100ms);
  ASSERT_TRUE(a2s_env::Eventually([&] { return count(log, noAnswerLine) == 1; }));
  ASSERT_TRUE(query.Latest());
  EXPECT_EQ(steam::StatusTooltipText(*query.Latest()), "The server does not answer");
}

// While watched, a query every 5 s and no more often; a log request in between waits its turn.
TEST(ServerQuery, OneQueryEveryFiveSeconds) {
  testing_support::CapturedLog log;
  base::ManualClock clock;
  struct Redraws final : base::Redrawable {
    std::atomic<int> n{0};
    void Invalidate() override { ++n; }
  } window;
  steam::ServerQuery query(a2s_env::Address("ZORV_A2S_PORT"), clock);
  query.SetWindow(&window);
  query.Watch(true);
  ASSERT_TRUE(a2s_env::Eventually([&] { return window.n == 1; }));
  query.LogNext();
  clock.Advance(4900ms);
  clock.Settle();
  EXPECT_EQ(window.n, 1);
  EXPECT_EQ(count(log, answerLine), 0);
  clock.Advance(100ms);
  ASSERT_TRUE(a2s_env::Eventually([&] { return window.n == 2 && count(log, answerLine) == 1; }));
  query.Watch(false);
  clock.Advance(10s);
  clock.Settle();
  EXPECT_EQ(window.n, 2);
}

// Replies that no query of this one asked for (a flood, far more than one read could take) are
// dropped before the next request goes out: the answer is the server's own to that request.
TEST(ServerQuery, StaleRepliesAreNotTheAnswer) {
  testing_support::CapturedLog log;
  base::ManualClock clock;
  steam::ServerQuery query(a2s_env::Address("ZORV_A2S_PORT"), clock);
  query.LogNext();
  ASSERT_TRUE(a2s_env::Eventually([&] { return count(log, answerLine) == 1; }));
  platform::UdpSocket control = *platform::UdpSocket::Connect(
      std::array<std::uint8_t, 4>{127, 0, 0, 1}, static_cast<std::uint16_t>(std::stoi(std::getenv("ZORV_A2S_PORT"))));
  // The server sends the stale replies to the query's port, then says so.
  std::string ask = "FLOOD " + std::to_string(query.LocalPort().load());
  ASSERT_TRUE(control.Send(std::span(reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size())));
  std::array<std::uint8_t, 16> done{};
  ASSERT_GT(control.Receive(done, std::chrono::milliseconds(30000)), 0) << "the server sent no flood";
  clock.Advance(steam::QueryInterval);
  query.LogNext();
  ASSERT_TRUE(a2s_env::Eventually([&] { return log.Messages().size() == 2; }));
  EXPECT_EQ(log.Messages()[1], answerLine);
}

// A run's follower and the tooltip share the queries: one query serves whoever's turn has come,
// at the shortest pace asked for, and every outcome reaches the follower.
TEST(ServerQuery, OneQueryServesTheRunAndTheTooltip) {
  base::ManualClock clock;
  steam::ServerQuery query(a2s_env::Address("ZORV_A2S_PORT"), clock);
  std::atomic<int> heard{0};
  steam::ServerQuery::Follower run(query, [&] { ++heard; });
  run.Pace(60s);
  run.AskNow();
  query.Watch(true);  // due at once too
  ASSERT_TRUE(a2s_env::Eventually([&] { return query.Ended() == 1; }));
  clock.Advance(4900ms);
  EXPECT_EQ(query.Begun(), 1u);
  clock.Advance(100ms);  // the tooltip's turn
  ASSERT_TRUE(a2s_env::Eventually([&] { return query.Ended() == 2; }));
  run.Pace(2s);  // from the last query's start: due in 2 s, and the tooltip's turns fall on those
  for (int i = 0; i < 10; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(a2s_env::Eventually([&] { return query.Ended() == query.Begun(); }));
  }
  EXPECT_EQ(query.Begun(), 7u);
  EXPECT_EQ(heard.load(), 7);
  std::optional<steam::ServerStatus> first = run.Take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->answered);
  int taken = 1;
  while (run.Take()) ++taken;
  EXPECT_EQ(taken, 7);
}

TEST(ServerQuery, Texts) {
  steam::ServerStatus s{true, {}, std::chrono::microseconds(23500)};
  s.info.name = "Name";
  s.info.map = "cs_italy";
  s.info.players = 0;
  s.info.maxPlayers = 255;
  EXPECT_EQ(steam::StatusTooltipText(s), "Name \u00B7 cs_italy \u00B7 0/255 players \u00B7 24 ms");
  EXPECT_EQ(steam::StatusLogText(s), "Server status: Name, cs_italy, 0/255 players, 24 ms");
  EXPECT_EQ(steam::StatusLogText(steam::ServerStatus{}), noAnswerLine);
}

}  // namespace
