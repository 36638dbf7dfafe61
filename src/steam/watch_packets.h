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
};

// Runs until `ctx` is cancelled, or until a reconnect request's launcher fails: then returns
// that failure (a Launcher one) at once, before the request's log line. Time counts from the
// moment the first device captures (PacketChan::Capturing). `w` may be null: then no flow line
// and no redraw. Packets are asked for through `packets` only while the flag is off; otherwise
// their arrivals are read at the ticks that could find a silence (none within 2 s of the last
// one). Writes `status` (the connection flag, RetryIn and the requests made).
base::Status watchPackets(std::stop_token ctx, PacketChan& packets, RunStatus& status, base::Redrawable* w,
                          const RunParts& parts);

}  // namespace steam
