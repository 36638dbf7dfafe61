// When the reconnect requests come, timed by the game server's own answers: the watchdog on a
// hand-driven clock, the status query against the loopback A2S server (a2s_server.py runs this
// program), which the test makes fall silent, answer again or report itself full.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "a2s_env.h"
#include "platform/udp_socket.h"
#include "steam/packet_chan.h"
#include "steam/run_status.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using Why = steam::RequestWait::Why;

const std::string expiryLine = "No connection for 30 seconds. Trying to connect to server";
const std::string heldLine = "The server does not answer; the reconnect request waits for it";
const std::string answersLine = "The server answers again. Trying to connect to server";
const std::string slotLine = "A slot is free. Trying to connect to server";
const std::string stopLine = "Stop watching packets. Context cancelled";

long count(const std::vector<std::string>& messages, const std::string& m) {
  return std::count(messages.begin(), messages.end(), m);
}

// One monitoring run's watchdog and the program's status query, each on a clock of its own that
// the test moves in steps of a quarter second (every event of the run falls on a whole second).
class ServerRun {
 public:
  // `silent`: the server answers nothing from the start. `players`: of 24.
  explicit ServerRun(bool waitForServer = true, bool silent = false, int players = 7) {
    control_.emplace(*platform::UdpSocket::Connect(std::array<std::uint8_t, 4>{127, 0, 0, 1},
                                                   a2s_env::Port("ZORV_A2S_CONTROL_PORT")));
    Server(silent ? "silent" : "answer");
    Server("players " + std::to_string(players));
    query_ = std::make_shared<steam::ServerQuery>(a2s_env::Address("ZORV_A2S_PORT"), queryClock_);
    packets_.Capturing();
    parts_.clock = &watchClock_;
    parts_.query = query_;
    parts_.waitForServer = waitForServer;
    parts_.launch = [this](const std::string&) {
      std::lock_guard lock(m_);
      requests_.push_back(watchClock_.Now().time_since_epoch());
      return base::Status{};
    };
    watchdog_ = std::jthread([this](std::stop_token ctx) {
      (void)steam::watchPackets(ctx, packets_, status, nullptr, parts_);
      ended_ = true;
    });
    watchClock_.Settle();
    followQuery();
  }
  ~ServerRun() {
    Stop();
    Server("answer");
    Server("players 7");
  }

  // Tells the server to fall silent ("silent"), answer again ("answer") or give a player count
  // ("players N"), once no query is under way.
  void Server(const std::string& what) {
    if (query_) followQuery();
    while (query_ && query_->Begun() != query_->Ended() && !testing::Test::HasFatalFailure()) Step();
    ASSERT_TRUE(control_->Send(std::span(reinterpret_cast<const std::uint8_t*>(what.data()), what.size())));
    std::array<std::uint8_t, 16> reply{};
    ASSERT_EQ(control_->Receive(reply, 30000ms), 2) << "the server did not take " << what;
    if (what == "silent" || what == "answer") silent_ = what == "silent";
  }

  // The game's traffic: a packet a step while on.
  void Traffic(bool on) { traffic_ = on; }

  // Moves both clocks on to `t` since the start.
  void Until(base::Duration t) {
    while (watchClock_.Now().time_since_epoch() < t && !testing::Test::HasFatalFailure()) Step();
  }

  void Stop() {
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
  }

  std::vector<base::Duration> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // When the first answer came after `t`, on the watchdog's clock.
  std::optional<base::Duration> FirstAnswerAfter(base::Duration t) {
    auto at = std::find_if(answers_.begin(), answers_.end(), [&](base::Duration a) { return a >= t; });
    return at == answers_.end() ? std::nullopt : std::optional(*at);
  }
  base::Duration Now() { return watchClock_.Now().time_since_epoch(); }

  testing_support::CapturedLog log;
  steam::RunStatus status;

 private:
  static constexpr base::Duration step = 250ms;

  void Step() {
    queryClock_.Advance(step, false);
    followQuery();
    if (traffic_ && !ended_) {
      ASSERT_TRUE(packets_.Send(steam::Packet{}));  // only its arrival counts
    }
    // A stopped watchdog settles nothing.
    watchClock_.Advance(step, !ended_);
    // What the watchdog asked of the query in this step goes out now.
    followQuery();
  }

  // A query to an answering server is settled and answered before time moves on. One to a
  // silent server waits in real time between its looks at the clock, so it is left to itself
  // (it begins within a step of its time) until its time limit has come.
  void followQuery() {
    if (!silent_) {
      ASSERT_TRUE(queryClock_.Settle()) << "the query's task did not settle at " << Now().count() << " ns";
      ASSERT_TRUE(a2s_env::Eventually([&] { return query_->Ended() == query_->Begun(); }, 1ms))
          << "no answer to query " << query_->Begun() << " at " << Now().count() << " ns";
    }
    if (const std::uint64_t begun = query_->Begun(); begun != begunSeen_) {
      begunSeen_ = begun;
      queryDeadline_ = queryClock_.Now() + steam::QueryTimeLimit;
    }
    if (silent_ && query_->Begun() != query_->Ended() && queryClock_.Now() >= queryDeadline_) {
      ASSERT_TRUE(a2s_env::Eventually([&] { return query_->Ended() == query_->Begun(); }, 1ms))
          << "query " << query_->Begun() << " to the silent server did not end at " << Now().count() << " ns";
    }
    if (const std::uint64_t ended = query_->Ended(); ended != endedSeen_) {
      endedSeen_ = ended;
      if (query_->Latest() && query_->Latest()->answered) answers_.push_back(watchClock_.Now().time_since_epoch());
      // The watchdog has handled the outcome it was woken for.
      if (!ended_) {
        ASSERT_TRUE(watchClock_.Settle()) << "the watchdog did not settle at " << Now().count() << " ns";
      }
    }
  }

  std::optional<platform::UdpSocket> control_;
  base::ManualClock watchClock_, queryClock_;
  std::shared_ptr<steam::ServerQuery> query_;
  steam::PacketChan packets_{100, watchClock_};
  steam::RunParts parts_;
  bool silent_ = false;
  bool traffic_ = false;
  std::uint64_t begunSeen_ = 0, endedSeen_ = 0;
  base::TimePoint queryDeadline_{};
  std::vector<base::Duration> answers_;
  std::mutex m_;
  std::vector<base::Duration> requests_;
  std::atomic<bool> ended_{false};
  std::jthread watchdog_;  // last: stopped before the rest goes
};

// The server restarts: it stops (game traffic and its answers) for 70 s and comes back. No
// request while it is silent after the first expiry; one request as soon as it answers.
TEST(Reconnect, ARestartingServerIsAskedAgainWhenItAnswers) {
  ServerRun run;
  run.Traffic(true);
  run.Until(10s);
  EXPECT_TRUE(run.status.ConnectionStatus.load());
  run.Traffic(false);
  run.Server("silent");
  const base::Duration silentFrom = run.Now();
  run.Until(silentFrom + 50s);  // past the first expiry
  EXPECT_EQ(run.status.Waits.load().why, Why::ServerSilent);
  run.Until(silentFrom + 70s);  // past the second
  EXPECT_EQ(run.Requests().size(), 0u);
  EXPECT_EQ(count(run.log.Messages(), heldLine), 1);

  const base::Duration back = run.Now();
  run.Server("answer");
  run.Until(back + 10s);
  ASSERT_EQ(run.Requests().size(), 1u);
  std::optional<base::Duration> answer = run.FirstAnswerAfter(back);
  ASSERT_TRUE(answer);
  EXPECT_LE(*answer - back, 2s + 250ms);
  EXPECT_GE(run.Requests()[0], *answer);
  EXPECT_LE(run.Requests()[0] - *answer, 2500ms);
  EXPECT_EQ(run.status.Waits.load().why, Why::Nothing);
  EXPECT_EQ(run.status.ReconnectRequests.load(), 1);

  // The game comes back; nothing more is asked of it.
  run.Traffic(true);
  run.Until(back + 60s);
  run.Stop();
  EXPECT_TRUE(run.status.ConnectionStatus.load());
  EXPECT_EQ(run.Requests().size(), 1u);
  auto m = run.log.Messages();
  EXPECT_EQ(count(m, heldLine), 1);
  EXPECT_EQ(count(m, answersLine), 1);
  EXPECT_EQ(count(m, expiryLine), 0);
  auto held = std::find(m.begin(), m.end(), heldLine);
  EXPECT_LT(held, std::find(m.begin(), m.end(), answersLine)) << "the server answered before the request waited";
}

// The plain timing, a request at every expiry (32-33 s after the last packet, then every 31 s):
// with a server that never answered in this run, and with the setting off.
TEST(Reconnect, WithoutAnAnswerOrWithTheSettingOffEveryExpiryAsks) {
  struct Case {
    const char* name;
    bool waitForServer;
    bool silentFromStart;
  } cases[] = {{"never answered", true, true}, {"setting off", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run(c.waitForServer, c.silentFromStart);
    run.Traffic(true);
    run.Until(1s);
    run.Traffic(false);
    if (!c.silentFromStart) run.Server("silent");
    const base::Duration lastPacket = 750ms;
    run.Until(100s);
    run.Stop();
    auto requests = run.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[0] - lastPacket, 32s);
    EXPECT_LE(requests[0] - lastPacket, 33s);
    EXPECT_EQ(requests[1] - requests[0], 31s);
    EXPECT_EQ(requests[2] - requests[1], 31s);
    EXPECT_EQ(count(run.log.Messages(), expiryLine), 3);
    EXPECT_EQ(count(run.log.Messages(), heldLine), 0);
    EXPECT_EQ(run.status.Waits.load().why, Why::Nothing);
  }
}

// A full server holds nothing; while it is full, the first answer with a free slot asks at once,
// once a countdown, and the expiry asks as ever.
TEST(Reconnect, AFullServerIsAskedWhenASlotFrees) {
  struct Case {
    const char* name;
    bool slotFrees;
  } cases[] = {{"a slot frees 10 s into the countdown", true}, {"full to the expiry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run(true, false, 24);
    run.Traffic(true);
    run.Until(10s);
    run.Traffic(false);
    run.Until(14s);  // the countdown runs from the first silent tick, at 12 s
    EXPECT_EQ(run.status.Waits.load(), (steam::RequestWait{Why::ServerFull, 24, 24}));
    run.Until(23s);
    const base::Duration freed = run.Now();
    if (c.slotFrees) {
      run.Server("players 23");
      run.Until(freed + 2500ms);
      ASSERT_EQ(run.Requests().size(), 1u) << "no early request";
      EXPECT_LE(run.Requests()[0] - freed, 2500ms);
      EXPECT_EQ(run.status.Waits.load().why, Why::Nothing);
      // Full again and free again in the same countdown: no second early request.
      run.Server("players 24");
      run.Until(freed + 6s);
      run.Server("players 23");
      run.Until(freed + 10s);
    }
    run.Until(44s);
    run.Stop();
    auto requests = run.Requests();
    ASSERT_EQ(requests.size(), c.slotFrees ? 2u : 1u);
    EXPECT_EQ(requests.back(), 42s) << "the countdown's own request";
    auto m = run.log.Messages();
    EXPECT_EQ(count(m, slotLine), c.slotFrees ? 1 : 0);
    EXPECT_EQ(count(m, expiryLine), 1);
    EXPECT_EQ(count(m, heldLine), 0);
  }
}

// Stop while a request waits: none is made, then or when the server answers again.
TEST(Reconnect, StopDuringAHoldMakesNoRequest) {
  ServerRun run;
  run.Traffic(true);
  run.Until(5s);
  run.Traffic(false);
  run.Server("silent");
  run.Until(45s);
  ASSERT_EQ(run.status.Waits.load().why, Why::ServerSilent);
  run.Stop();
  run.Server("answer");
  run.Until(60s);
  EXPECT_EQ(run.Requests().size(), 0u);
  EXPECT_EQ(run.status.Waits.load().why, Why::Nothing);
  auto m = run.log.Messages();
  EXPECT_EQ(count(m, heldLine), 1);
  EXPECT_EQ(count(m, stopLine), 1);
  EXPECT_EQ(count(m, answersLine), 0);
}

}  // namespace
