#pragma once
// The connection watchdog: packets and silence become the connection flag, the countdown shown
// on the screen and, after 30 s of silence, a reconnect request.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/redraw.h"
#include "base/settings.h"
#include "steam/decoder.h"
#include "steam/packet_chan.h"
#include "steam/run_status.h"
#include "steam/server_query.h"
#include "steam/steam.h"

namespace steam {

inline constexpr std::chrono::seconds TickPeriod{1};
inline constexpr std::chrono::seconds SilenceThreshold{2};
inline constexpr std::chrono::seconds RetryCountdown{30};
// How often a run asks the server while the connection shows, and from the first silent tick on.
inline constexpr std::chrono::seconds ConnectedQueryPeriod{60};
inline constexpr std::chrono::seconds SilentQueryPeriod = QuerySpacing;

// What one monitoring run uses besides the status it writes. Each Start hands its run its own;
// nothing of it is shared with another run but the status query, which the program keeps.
struct RunParts {
  base::Clock* clock = &base::SystemClock();
  std::string host{settings::GameServerHost};
  // The program's status query, or none: the server's challenges to it are not the player's,
  // and the next answer after each reconnect request is logged.
  std::shared_ptr<ServerQuery> query;
  // Hands the connect URI to the game client at each reconnect request.
  Launcher launch = Openbrowser;
  // With a query: the run asks the server at Start, every 60 s while connected and every 2 s
  // while silent, and times its requests by the answers (watchPackets). Off: a request at every
  // expiry, whatever the server does.
  bool waitForServer = settings::ReconnectWaitsForServer;
};

// Runs until `ctx` is cancelled, or until a reconnect request's launcher fails: then returns
// that failure (a Launcher one) at once, before the request's log line. Time counts from the
// moment the first device captures (PacketChan::Capturing). `w` may be null: then no flow line
// and no redraw. Packets are asked for through `packets` only while the flag is off; otherwise
// their arrivals are read at the ticks that could find a silence (none within 2 s of the last
// one). Writes `status` (the connection flag, RetryIn, the requests made and why one waits).
//
// While it waits for the server (RunParts::waitForServer), an expiry's request is held when the
// server has answered since Start and its last two queries went unanswered: logged once, and
// made at the server's first answer, which ends the countdown like an expiry (the next tick
// starts a new one); Stop drops it. While the last answer says the server is full, the first
// answer with a free slot makes a request at once, once a countdown, which goes on.
base::Status watchPackets(std::stop_token ctx, PacketChan& packets, RunStatus& status, base::Redrawable* w,
                          const RunParts& parts);

}  // namespace steam
