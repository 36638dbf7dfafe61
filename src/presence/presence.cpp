/*
 * Turns status snapshots into the tray look and into notifications. Notices::Next compares each
 * snapshot with state kept from the previous one: whether the run was ever green, whether an
 * outage is going on, whether a hold was already announced, and the last request count. It keeps
 * updating that state while the window is in front, and only then drops the lines.
 */
#include "presence/presence.h"

#include <chrono>
#include <cstdio>

namespace presence {

Look LookOf(const Snapshot& s) {
  Mark mark = !s.started ? Mark::Grey : s.connected ? Mark::Green : Mark::Red;
  return Look{s.statusText, mark};
}

std::string DurationText(base::Duration d) {
  using namespace std::chrono;
  // Negative durations clamp to zero. duration_cast truncates, so 59.9 s reads as "59 s".
  const long long total = duration_cast<seconds>(d < base::Duration::zero() ? base::Duration::zero() : d).count();
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", total / 60, total % 60);
  } else {
    // Past an hour the seconds are dropped: 7530 s gives "2 h 5 min".
    std::snprintf(text, sizeof text, "%lld h %lld min", total / 3600, total % 3600 / 60);
  }
  return text;
}

std::vector<std::string> Notices::Next(const Snapshot& s) {
  std::vector<std::string> out;
  // Requests made before the first look are not news.
  if (!seen_) requests_ = s.reconnectRequests;
  seen_ = true;
  const bool green = s.started && s.connected;
  char line[160];
  if (!s.started) {
    // Stop ends the outage: a later Start begins afresh.
    red_ = wasGreen_ = false;
    requestsWhileRed_ = 0;
  } else if (green) {
    // An outage announces its end only if a reconnect request was made while it lasted.
    if (red_ && requestsWhileRed_ > 0) {
      out.push_back("Connected again after " + DurationText(clock_.Now() - lostAt_));
    }
    red_ = false;
    wasGreen_ = true;
    requestsWhileRed_ = 0;
  } else if (wasGreen_ && !red_) {
    red_ = true;
    ++loss_;
    lostAt_ = clock_.Now();
    // Rounds to the nearest second: 2,600,000,000 ns gives 3 s.
    const long long retry = (s.retryInNs + 500'000'000) / 1'000'000'000;
    std::snprintf(line, sizeof line, "Connection to %s lost; reconnecting in %lld s", s.server.c_str(), retry);
    out.push_back(line);
  }
  // Once a hold: it lasts until the server answers, the connection is back or the run stops.
  const bool held = s.started && s.held;
  if (held && !held_) {
    std::snprintf(line, sizeof line, "%s does not answer; you will be reconnected when it does", s.server.c_str());
    out.push_back(line);
  }
  held_ = held;
  if (s.reconnectRequests > requests_) {
    if (red_) ++requestsWhileRed_;
    if (s.started) {
      std::snprintf(line, sizeof line, "Asked the game to reconnect (request %d)", s.reconnectRequests);
      out.push_back(line);
    }
  }
  requests_ = s.reconnectRequests;
  if (s.inFront) out.clear();
  return out;
}

}  // namespace presence
