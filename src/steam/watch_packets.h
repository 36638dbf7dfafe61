#pragma once
// The connection watchdog: packets and silence become the connection flag, the countdown shown
// on the screen and, after 30 s of silence, a reconnect attempt.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/redraw.h"
#include "steam/decoder.h"
#include "steam/packet_chan.h"
#include "steam/steam.h"

namespace steam {

inline constexpr std::chrono::seconds TickPeriod{1};
inline constexpr std::chrono::seconds SilenceThreshold{2};
inline constexpr std::chrono::seconds RetryCountdown{30};

// Runs until `ctx` is cancelled, or until a reconnect attempt's launcher fails: then returns
// that failure at once, before the attempt's log line. Time counts from the moment the first
// device captures (PacketChan::Capturing). `w` may be null: then no flow line and no redraw.
// Packets are asked for through `packets` only while the flag is off; otherwise their arrivals
// are read at the ticks that could find a silence (none within 2 s of the last one). `launch`
// opens the connect URI at each attempt; `onAttempt`, when given, is called right after each
// attempt's log line and must return at once.
base::Status watchPackets(std::stop_token ctx, PacketChan& packets, std::atomic<bool>& connectionStatus,
                          std::atomic<std::int64_t>& retryIn, base::Redrawable* w, base::Clock& clock,
                          const Launcher& launch, const std::function<void()>& onAttempt = {});

}  // namespace steam
