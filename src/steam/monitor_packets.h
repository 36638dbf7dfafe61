#pragma once
// The connection monitor: live capture of the game server's traffic on every device, fanned
// into one queue that the watchdog turns into the connection status and reconnect attempts.
#include <atomic>
#include <cstdint>
#include <stop_token>

#include "base/redraw.h"

namespace steam {

// Runs one monitoring run until `ctx` is cancelled and every task it started has ended.
// `connectionStatus` and `retryIn` (nanoseconds) belong to the screen; `w` may be null.
void MonitorPackets(std::stop_token ctx, std::atomic<bool>& connectionStatus, std::atomic<std::int64_t>& retryIn,
                    base::Redrawable* w);

}  // namespace steam
