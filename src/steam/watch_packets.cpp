#include "steam/watch_packets.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "steam/steam.h"

namespace steam {
namespace {

// Printed in place of a layer that a malformed frame did not have.
constexpr const char* missingFlow = "unknown";

constexpr base::TimePoint noCountdown = base::TimePoint::max();
constexpr const char* stopLine = "Stop watching packets. Context cancelled";

}  // namespace

base::Status watchPackets(std::stop_token ctx, PacketChan& packets, RunStatus& status, base::Redrawable* w,
                          const RunParts& parts) {
  base::Clock& clock = *parts.clock;
  std::atomic<bool>& connectionStatus = status.ConnectionStatus;
  if (!packets.WaitCapturing(ctx)) {
    LOG_TEXT(stopLine);
    return {};
  }
  const base::TimePoint start = clock.Now();
  base::TimePoint lastConnected = start;
  base::TimePoint nextTick = start + TickPeriod;
  base::TimePoint retryStartAt{};
  base::TimePoint retryAt = noCountdown;  // the pending countdown's expiry
  Packet packet;
  packets.Ticks(start, TickPeriod);
  packets.Want(!connectionStatus.load());
  // The first tick after `t`: no tick up to two seconds after a packet finds a silence, so the
  // watchdog sleeps through those while packets come.
  auto tickAfter = [&](base::TimePoint t) { return start + TickPeriod * ((t - start) / TickPeriod + 1); };

  for (;;) {
    base::TimePoint deadline = std::min(nextTick, retryAt);
    switch (packets.Receive(packet, ctx, clock, deadline)) {
      case base::Received::Cancelled: LOG_TEXT(stopLine); return {};

      case base::Received::Closed:
        // Closed only after this task has ended; nothing more can come.
        return {};

      case base::Received::Value: {
        lastConnected = clock.Now();
        packets.Want(false);
        if (connectionStatus.load(std::memory_order_relaxed)) break;
        connectionStatus.store(true);
        if (w) {
          const Layers& l = packet.layers;
          std::string network = l.network ? l.network->String() : missingFlow;
          std::string transport = l.transport ? l.transport->String() : missingFlow;
          LOGF("%s ; %s", network.c_str(), transport.c_str());
          w->Invalidate();
        }
        retryAt = noCountdown;
        break;
      }

      case base::Received::Timeout: {
        base::TimePoint now = clock.Now();
        // A tick and the expiry can fall due together (the countdown started on a tick): the
        // tick goes first, so the next countdown starts a period later and attempts come
        // about every 31 s.
        if (now >= nextTick) {
          // Ticks never queue: the next one is the next whole period after now.
          nextTick += TickPeriod * ((now - nextTick) / TickPeriod + 1);
          lastConnected = std::max(lastConnected, packets.LastArrival());
          if (now - lastConnected > SilenceThreshold) {
            // Ask first, then look again: a packet that came meanwhile is seen here or sent.
            packets.Want(true);
            lastConnected = std::max(lastConnected, packets.LastArrival());
          }
          if (now - lastConnected <= SilenceThreshold) {
            nextTick = std::max(nextTick, tickAfter(lastConnected + SilenceThreshold));
            break;
          }
          if (retryAt == noCountdown) {
            retryStartAt = now;
            retryAt = now + RetryCountdown;
          }
          status.RetryIn.store((RetryCountdown - (now - retryStartAt)).count());
          if (connectionStatus.exchange(false) && w) w->RequestAttention();
          if (w) w->Invalidate();
        } else if (now >= retryAt) {
          retryAt = noCountdown;
          if (base::Status launched = parts.launch(ConnectUri()); !launched)
            return std::unexpected(base::Of(base::Part::Launcher, launched.error()));
          LOG_TEXT("No connection for 30 seconds. Trying to connect to server");
          if (w) w->RequestAttention();
          status.LastReconnectAt.store(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
          ++status.ReconnectRequests;
          // The log tells whether the server itself answers after each request.
          if (parts.query) parts.query->LogNext();
        }
        break;
      }
    }
  }
}

}  // namespace steam
