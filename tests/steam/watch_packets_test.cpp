#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "steam/steam.h"
#include "steam/watch_packets.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t untouched = -7;  // RetryIn before the run: shows when the run never wrote it
const std::string flowLine = "192.0.2.10->10.0.0.5 ; 27015->51000";
const std::string attemptLine = "No connection for 30 seconds. Trying to connect to server";
const std::string stopLine = "Stop watching packets. Context cancelled";

struct CountingWindow final : base::Redrawable {
  std::atomic<int> redraws{0};
  void Invalidate() override { ++redraws; }
};

steam::Packet gamePacket() {
  steam::Packet p;
  steam::NetworkFlow net;
  net.size = 4;
  net.src = {192, 0, 2, 10};
  net.dst = {10, 0, 0, 5};
  p.layers.network = net;
  p.layers.transport = steam::TransportFlow{27015, 51000};
  return p;
}

// One watchdog run on a manual clock, driven by a small script:
// "+N" moves time N ms in steps of 100 ms, "!N" in one jump, "P" delivers a game packet,
// "X" one without decoded layers, "C" tells that a device captures (a run made with
// `capturing` has one from the start).
class WatchRun {
 public:
  WatchRun(bool startFlag, bool window, bool capturing = true) {
    flag = startFlag;
    retryIn = untouched;
    if (capturing) packets_.Capturing();
    parts_.clock = &clock_;
    parts_.launch = [this](const std::string& url) {
      std::lock_guard lock(m_);
      urls_.push_back(url);
      attempts_.push_back(clock_.Now().time_since_epoch());
      return base::Status{};
    };
    thread_ = std::jthread(
        [this, window] { steam::watchPackets(stop_.get_token(), packets_, status, window ? &win : nullptr, parts_); });
    clock_.Settle();
  }

  void Script(const std::string& script) {
    std::istringstream in(script);
    std::string step;
    while (in >> step) {
      if (step == "C") {
        packets_.Capturing();
        ASSERT_TRUE(clock_.Settle());
      } else if (step == "P" || step == "X") {
        ASSERT_TRUE(packets_.Send(step == "P" ? gamePacket() : steam::Packet{}));
        ASSERT_TRUE(clock_.Settle());
      } else if (step[0] == '!') {
        clock_.Advance(std::stoi(step.substr(1)) * 1ms);
      } else {
        for (int ms = std::stoi(step.substr(1)); ms > 0; ms -= 100) clock_.Advance(std::min(ms, 100) * 1ms);
      }
    }
  }

  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  ~WatchRun() { Stop(); }

  std::vector<base::Duration> Attempts() {
    std::lock_guard lock(m_);
    return attempts_;
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(m_);
    return urls_;
  }

  testing_support::CapturedLog log;
  steam::RunStatus status;
  std::atomic<bool>& flag = status.ConnectionStatus;
  std::atomic<std::int64_t>& retryIn = status.RetryIn;
  CountingWindow win;

 private:
  base::ManualClock clock_;
  steam::RunParts parts_;
  steam::PacketChan packets_{100, clock_};
  std::stop_source stop_;
  std::mutex m_;
  std::vector<base::Duration> attempts_;
  std::vector<std::string> urls_;
  std::jthread thread_;
};

struct Row {
  const char* name;
  bool startFlag;
  bool window;
  const char* script;
  bool flag;
  std::int64_t retryInMs;
  int redraws;
  int attempts;
  std::vector<std::string> logs;  // before the stop line
};

TEST(WatchPackets, StateTable) {
  const std::int64_t keep = untouched;
  const std::vector<Row> rows = {
      {"connected, packet", true, true, "+500 P", true, keep, 0, 0, {}},
      {"connected, tick not silent", true, true, "+2000", true, keep, 0, 0, {}},
      {"connected, silent tick", true, true, "+3000", false, 30000, 1, 0, {}},
      {"waiting, packet", false, true, "+500 P", true, keep, 1, 0, {flowLine}},
      {"waiting, tick not silent", false, true, "+2000", false, keep, 0, 0, {}},
      {"waiting, silent tick", false, true, "+3000", false, 30000, 1, 0, {}},
      {"counting down, packet", false, true, "+3000 P", true, 30000, 2, 0, {flowLine}},
      {"counting down, silent tick", false, true, "+4000", false, 29000, 2, 0, {}},
      // The tick at 33 s is handled before the expiry due at the same moment.
      {"counting down, expiry", false, true, "+33000", false, 0, 31, 1, {attemptLine}},
      {"waiting after an expiry, packet", false, true, "+33500 P", true, 0, 32, 1, {attemptLine, flowLine}},
      // Countdown from 3 s dropped at 10 s; the next silence counts down from 13 s.
      {"packet during a countdown cancels the attempt", false, true, "+10000 P +25000", false, 8000, 32, 0, {flowLine}},
      {"cancellation during a countdown", false, true, "+20000", false, 13000, 18, 0, {}},
      {"no window: no flow line, no redraw", false, false, "+3000 P +32000", false, 1000, 0, 0, {}},
      {"no window: attempts still made", false, false, "+33000", false, 0, 0, 1, {attemptLine}},
      {"packet without decoded layers", false, true, "+500 X", true, keep, 1, 0, {"unknown ; unknown"}},
      // Packets noted the way resting readers note them, just before each tick: the silence
      // counts from the last one, as from a packet taken at once.
      {"stream read before each tick, then 2 s",
       false,
       true,
       "P +975 P +1000 P +1000 P +2000",
       true,
       keep,
       1,
       0,
       {flowLine}},
      {"stream read before each tick, then 3 s",
       false,
       true,
       "P +975 P +1000 P +1000 P +3000",
       false,
       30000,
       2,
       0,
       {flowLine}},
      // Ticks that cannot find a silence are slept through; the first that can still looks.
      {"packet between ticks, silence to the tick after 2 s",
       false,
       true,
       "+1500 P +2400",
       true,
       keep,
       1,
       0,
       {flowLine}},
      {"packet between ticks, silence past the tick after 2 s",
       false,
       true,
       "+1500 P +2500",
       false,
       30000,
       2,
       0,
       {flowLine}},
      {"packet on a tick, silence of exactly 2 s then 3 s",
       false,
       true,
       "+1000 P +3000",
       false,
       30000,
       2,
       0,
       {flowLine}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchRun run(row.startFlag, row.window);
    run.Script(row.script);
    run.Stop();
    EXPECT_EQ(run.flag.load(), row.flag);
    EXPECT_EQ(run.retryIn.load(), row.retryInMs == keep ? keep : row.retryInMs * 1'000'000);
    EXPECT_EQ(run.win.redraws.load(), row.redraws);
    EXPECT_EQ(static_cast<int>(run.Attempts().size()), row.attempts);
    std::vector<std::string> want = row.logs;
    want.push_back(stopLine);
    EXPECT_EQ(run.log.Messages(), want);
  }
}

// This build's setting is the default: runs wait for a server that stopped answering.
TEST(WatchPackets, RunsWaitForTheServerByDefault) {
  EXPECT_TRUE(steam::RunParts{}.waitForServer);
}

TEST(WatchPackets, AttemptsDuringALongSilence) {
  WatchRun run(false, true);
  run.Script("+1300 P +100000");
  run.Stop();
  auto attempts = run.Attempts();
  ASSERT_EQ(attempts.size(), 3u);
  const base::Duration packetAt = 1300ms;
  EXPECT_GE(attempts[0] - packetAt, 32s);
  EXPECT_LE(attempts[0] - packetAt, 33s);
  EXPECT_EQ(attempts[1] - attempts[0], 31s);
  EXPECT_EQ(attempts[2] - attempts[1], 31s);
  for (const std::string& url : run.Urls()) EXPECT_EQ(url, steam::ConnectUri());
  EXPECT_EQ(steam::ConnectUri(), "steam://connect/127.0.0.1:27015");
  EXPECT_FALSE(run.flag.load());
  auto messages = run.log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), attemptLine), 3);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), flowLine), 1);
}

TEST(WatchPackets, SteadyTrafficKeepsTheFlagWithoutLogging) {
  WatchRun run(false, true);
  run.Script("P +2000 P +2000 P +2000 P +2000 P +2000 P");
  run.Stop();
  EXPECT_TRUE(run.flag.load());
  EXPECT_EQ(run.win.redraws.load(), 1);
  EXPECT_EQ(run.retryIn.load(), untouched);
  EXPECT_EQ(run.log.Messages(), (std::vector<std::string>{flowLine, stopLine}));
}

// Nothing is counted while no device captures yet (a filter that takes 40 s to set up): the
// silence counts from the first capture.
TEST(WatchPackets, SilenceCountsFromTheFirstCapture) {
  WatchRun run(false, true, false);
  run.Script("+40000");
  EXPECT_EQ(run.Attempts().size(), 0u);
  EXPECT_EQ(run.win.redraws.load(), 0);
  EXPECT_EQ(run.retryIn.load(), untouched);
  run.Script("C +32000");
  EXPECT_EQ(run.Attempts().size(), 0u);
  EXPECT_EQ(run.retryIn.load(), base::Duration(1s).count());
  run.Script("+1000");
  EXPECT_EQ(run.Attempts().size(), 1u);

  WatchRun stopped(false, true, false);
  stopped.Script("+5000");
  stopped.Stop();
  EXPECT_EQ(stopped.log.Messages(), std::vector<std::string>{stopLine});
}

// Late handling does not queue ticks: after a jump of several periods one tick is handled,
// and the next falls on the next whole period.
TEST(WatchPackets, LateTicksAreDroppedNotQueued) {
  WatchRun run(false, true);
  run.Script("+3000");  // first silent tick at 3 s
  ASSERT_EQ(run.win.redraws.load(), 1);
  run.Script("!5500");  // one jump: 8.5 s
  EXPECT_EQ(run.win.redraws.load(), 2);
  EXPECT_EQ(run.retryIn.load(), base::Duration(30s - 5500ms).count());
  run.Script("+400");  // 8.9 s: no tick due yet
  EXPECT_EQ(run.win.redraws.load(), 2);
  run.Script("+100");  // 9 s
  EXPECT_EQ(run.win.redraws.load(), 3);
  EXPECT_EQ(run.retryIn.load(), base::Duration(30s - 6s).count());
  run.Stop();
}

// A launcher that cannot start ends the run with its error at once: no attempt line, and no
// cancellation needed.
TEST(WatchPackets, FailedLaunchEndsTheRunWithItsError) {
  testing_support::CapturedLog log;
  base::ManualClock clock;
  steam::PacketChan packets(100, clock);
  packets.Capturing();
  steam::RunStatus status;
  std::atomic<int> launches{0};
  base::Status outcome;
  steam::RunParts parts;
  parts.clock = &clock;
  parts.launch = [&](const std::string&) {
    ++launches;
    return base::Status(base::Fail("no handler for steam"));
  };
  std::jthread watchdog(
      [&](std::stop_token ctx) { outcome = steam::watchPackets(ctx, packets, status, nullptr, parts); });
  clock.Settle();
  // Each step waits for the watchdog to handle it, so the loop ends right after the attempt.
  for (int ms = 0; ms < 40000 && launches.load() == 0; ms += 100) clock.Advance(100ms);
  watchdog.request_stop();  // a run that went on after the failure would now log its stop line
  watchdog.join();
  EXPECT_EQ(launches.load(), 1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "no handler for steam");
  EXPECT_EQ(outcome.error().part, base::Part::Launcher);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
}

}  // namespace
