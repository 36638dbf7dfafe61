/*
 * Tests presence::Notices, which turns the Snapshots it is shown, at times set by a ManualClock,
 * into the notification texts to show, along with DurationText and LookOf. Each session replays
 * its Steps against one Notices: move the clock on, build a snapshot, compare what Next returns.
 * The order matters, because what Notices says depends on turns it saw earlier: "lost" follows a
 * connection that was seen, and "Connected again" follows a reconnect request.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using presence::Mark;
using presence::Snapshot;

// One step of a session: time passes, then the status reads as given.
struct Step {
  // Time that passes before this step's snapshot. Durations add up from the loss: in "a full
  // cycle" the loss comes first, then 1 s, 30 s and 41 s pass, 72 s in all, which is "1 min 12 s".
  std::chrono::seconds after;
  bool started, connected;
  // A running count of reconnect requests; a rise is a new request, and the text gives the new
  // count ("request 3" when it goes from 2 to 3).
  int requests;
  bool inFront;
  std::vector<std::string> want;
  bool held = false;  // the next request waits for the server
};

// While disconnected the retry is always 30 s, which is the "30 s" in lost. The server name is
// fixed so the texts can name it, and statusText is left empty.
Snapshot snapshot(const Step& s) {
  return Snapshot{.started = s.started,
                  .connected = s.connected,
                  .retryInNs = s.connected ? 0 : std::int64_t{30'000'000'000},
                  .reconnectRequests = s.requests,
                  .held = s.held,
                  .statusText = "",
                  .server = "KX Public #1",
                  .inFront = s.inFront};
}

struct Session {
  const char* name;
  std::vector<Step> steps;
};

const std::string lost = "Connection to KX Public #1 lost; reconnecting in 30 s";
const std::string held = "KX Public #1 does not answer; you will be reconnected when it does";

// In the long outage 1 s, 30 s, 32 s and 3850 s pass after the loss, 3913 s in all, which shows as
// "1 h 5 min": from an hour on, seconds are dropped. In the hold session a hold is said once and
// not again at the next expiry; a later hold in the same outage is said again.
TEST(Notices, FollowTheTurnsOfTheConnection) {
  const Session sessions[] = {
      {"a full cycle",
       {{0s, false, false, 0, false, {}},
        {1s, true, false, 0, false, {}},  // started, no traffic yet: nothing was lost
        {1s, true, true, 0, false, {}},
        {10s, true, true, 0, false, {}},
        {2s, true, false, 0, false, {lost}},
        {1s, true, false, 0, false, {}},  // the countdown ticks: said once
        {30s, true, false, 1, false, {"Asked the game to reconnect (request 1)"}},
        {41s, true, true, 1, false, {"Connected again after 1 min 12 s"}},
        {5s, true, true, 1, false, {}}}},
      {"back without a request: no 'connected again'",
       {{0s, true, true, 0, false, {}}, {1s, true, false, 0, false, {lost}}, {5s, true, true, 0, false, {}}}},
      {"a second request in the same outage, then a long one",
       {{0s, true, true, 2, false, {}},
        {1s, true, false, 2, false, {lost}},
        {30s, true, false, 3, false, {"Asked the game to reconnect (request 3)"}},
        {32s, true, false, 4, false, {"Asked the game to reconnect (request 4)"}},
        {3600s + 250s, true, true, 4, false, {"Connected again after 1 h 5 min"}}}},
      {"in front: nothing, and the turns are still followed",
       {{0s, true, true, 0, true, {}},
        {1s, true, false, 0, true, {}},
        {30s, true, false, 1, true, {}},
        {1s, true, false, 1, false, {}},  // behind now, but the turn to red was seen in front
        {8s, true, true, 1, false, {"Connected again after 39 s"}}}},
      {"lost and requested between two looks",
       {{0s, true, true, 0, false, {}},
        {40s, true, false, 1, false, {lost, "Asked the game to reconnect (request 1)"}}}},
      {"a held request: said once a hold, then the request when the server answers",
       {{0s, true, true, 0, false, {}},
        {3s, true, false, 0, false, {lost}},
        {30s, true, false, 0, false, {held}, true},
        {31s, true, false, 0, false, {}, true},  // the next expiry, still held
        {5s, true, false, 1, false, {"Asked the game to reconnect (request 1)"}},
        {2s, true, false, 1, false, {}},
        {30s, true, false, 1, false, {held}, true},  // a new hold
        {4s, true, false, 2, false, {"Asked the game to reconnect (request 2)"}},
        {6s, true, true, 2, false, {"Connected again after 1 min 48 s"}}}},
      {"a hold in front is not said; Stop ends it",
       {{0s, true, true, 0, false, {}},
        {33s, true, false, 0, true, {}, true},
        {1s, true, false, 0, false, {}, true},
        {1s, false, false, 0, false, {}, true},
        {1s, true, false, 0, false, {held}, true}}},
      {"Stop ends the outage",
       {{0s, true, true, 0, false, {}},
        {1s, true, false, 0, false, {lost}},
        {30s, true, false, 1, false, {"Asked the game to reconnect (request 1)"}},
        {1s, false, false, 1, false, {}},
        {1s, true, false, 1, false, {}},
        {1s, true, true, 1, false, {}},
        {1s, true, false, 1, false, {lost}}}},
  };
  // A new clock and a new Notices for each session, so no turn carries over from one session to
  // the next.
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    base::ManualClock clock;
    presence::Notices notices(clock);
    int i = 0;
    for (const Step& step : session.steps) {
      SCOPED_TRACE(i++);
      clock.Advance(step.after, false);
      EXPECT_EQ(notices.Next(snapshot(step)), step.want);
    }
  }
}

// "Stop reconnecting": offered by the notifications of a loss, and acted on only while that
// loss lasts; each step gives whether its notifications offer it, and whether the first loss's
// key still stops the run (a later loss offers another key).
TEST(Notices, StopReconnectingOnlyWhileItsLossLasts) {
  // A step, whether its notifications offer "Stop reconnecting", and whether the first key that
  // was offered still lasts.
  struct Seen {
    Step step;
    bool offered, firstLasts;
  };
  const std::pair<const char*, std::vector<Seen>> sessions[] = {
      {"lost, requested, back",
       {{{0s, true, true, 0, false, {}}, false, false},
        {{2s, true, false, 0, false, {lost}}, true, true},
        {{30s, true, false, 1, false, {"Asked the game to reconnect (request 1)"}}, true, true},
        {{9s, true, true, 1, false, {"Connected again after 39 s"}}, false, false}}},
      {"Stop, Start and a new loss: the old key is dead",
       {{{0s, true, true, 0, false, {}}, false, false},
        {{2s, true, false, 0, false, {lost}}, true, true},
        {{1s, false, false, 0, false, {}}, false, false},
        {{1s, true, true, 0, false, {}}, false, false},
        {{2s, true, false, 0, false, {lost}}, true, false}}},
      {"never green: a request offers nothing",
       {{{0s, true, false, 0, false, {}}, false, false},
        {{32s, true, false, 1, false, {"Asked the game to reconnect (request 1)"}}, false, false}}},
      {"in front the loss still lasts",
       {{{0s, true, true, 0, true, {}}, false, false},
        {{2s, true, false, 0, true, {}}, true, true},
        {{2s, true, false, 0, false, {}}, true, true}}},
  };
  for (const auto& [name, seen] : sessions) {
    SCOPED_TRACE(name);
    base::ManualClock clock;
    presence::Notices notices(clock);
    // 0 until some step offers a key; the first non-zero one that is offered is kept for the rest
    // of the session.
    std::uint32_t first = 0;
    int i = 0;
    for (const Seen& s : seen) {
      SCOPED_TRACE(i++);
      clock.Advance(s.step.after, false);
      EXPECT_EQ(notices.Next(snapshot(s.step)), s.step.want);
      if (!first) first = notices.Offered();
      EXPECT_EQ(notices.Offered() != 0, s.offered);
      EXPECT_EQ(notices.Lasts(first), s.firstLasts);
    }
    // Key 0 never lasts, whatever state the session ended in.
    EXPECT_FALSE(notices.Lasts(0));
  }
}

// Under a minute only seconds are shown, and fractions are cut (59.999 s gives "59 s"). Under an
// hour it shows minutes and seconds, and from an hour on hours and minutes. A negative duration
// shows as "0 s".
TEST(Notices, DurationText) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0 s"},          {59s + 999ms, "59 s"}, {60s, "1 min 0 s"}, {72s, "1 min 12 s"}, {3599s, "59 min 59 s"},
      {3600s, "1 h 0 min"}, {-5s, "0 s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(presence::DurationText(d), want) << d.count();
}

// The tooltip is always statusText unchanged. The mark is Grey whenever the session has not
// started, even if it is connected, Green when started and connected, and Red when started but not
// connected.
TEST(Look, TooltipIsTheStatusLineAndMarkTheColour) {
  const std::tuple<bool, bool, Mark> cases[] = {
      {false, false, Mark::Grey}, {false, true, Mark::Grey}, {true, true, Mark::Green}, {true, false, Mark::Red}};
  for (auto [started, connected, mark] : cases) {
    Snapshot s{.started = started,
               .connected = connected,
               .statusText = "Disconnected (Retrying in 12 seconds)",
               .server = ""};
    EXPECT_EQ(presence::LookOf(s), (presence::Look{"Disconnected (Retrying in 12 seconds)", mark}));
  }
}

}  // namespace
