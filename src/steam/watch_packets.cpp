#include "steam/watch_packets.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "steam/steam.h"

namespace steam {
namespace {

// Printed in place of a layer that a malformed frame did not have.
constexpr const char* missingFlow = "unknown";

constexpr base::TimePoint noCountdown = base::TimePoint::max();
constexpr const char* stopLine = "Stop watching packets. Context cancelled";
constexpr const char* expiryLine = "No connection for 30 seconds. Trying to connect to server";
constexpr const char* heldLine = "The server does not answer; the reconnect request waits for it";
constexpr const char* answersAgainLine = "The server answers again. Trying to connect to server";
constexpr const char* slotFreeLine = "A slot is free. Trying to connect to server";

// A server that states no limit (0) is never full.
bool isFull(const ServerStatus& s) {
  return s.answered && s.info.maxPlayers > 0 && s.info.players >= s.info.maxPlayers;
}

// One run's watchdog: one loop over its events (cancellation, a packet, the tick, the
// countdown's expiry, and the server's answers while it follows them).
class Watchdog {
 public:
  Watchdog(PacketChan& packets, RunStatus& status, base::Redrawable* w, const RunParts& parts)
      : packets_(packets), status_(status), w_(w), parts_(parts), clock_(*parts.clock) {
    // The server is asked at Start, before capture begins, so that its answers can time the
    // first request already.
    if (parts.query && parts.waitForServer) {
      server_.emplace(*parts.query, [&packets] { packets.Wake(); });
      server_->AskNow();
      server_->Pace(ConnectedQueryPeriod);
    }
  }

  base::Status Run(std::stop_token ctx);

 private:
  void onPacket(const Packet& packet);
  void onTick(base::TimePoint now);
  base::Status onExpiry();
  base::Status onAnswers();
  // Ends the countdown (the next tick starts a new one) unless asked to keep it, calls the
  // launcher, then logs `line` and counts the request.
  base::Status request(const char* line, bool keepCountdown = false);
  // The reason a request waits, as the run now stands, into the status when it changed.
  void publishWait();
  void end();

  PacketChan& packets_;
  RunStatus& status_;
  base::Redrawable* w_;
  const RunParts& parts_;
  base::Clock& clock_;

  base::TimePoint start_{};
  base::TimePoint lastConnected_{};
  base::TimePoint nextTick_{};
  base::TimePoint retryStartAt_{};
  base::TimePoint retryAt_ = noCountdown;  // the pending countdown's expiry

  // What the server's answers since Start say; only while the run follows them.
  std::optional<ServerQuery::Follower> server_;
  bool answeredSinceStart_ = false;
  int unansweredInARow_ = 0;
  std::optional<ServerStatus> lastAnswer_;
  bool held_ = false;          // an expiry's request waits for the server's first answer
  bool slotAskedFor_ = false;  // this countdown's early request for a free slot was made
  RequestWait published_{};
};

base::Status Watchdog::Run(std::stop_token ctx) {
  if (!packets_.WaitCapturing(ctx)) {
    LOG_TEXT(stopLine);
    end();
    return {};
  }
  start_ = clock_.Now();
  lastConnected_ = start_;
  nextTick_ = start_ + TickPeriod;
  packets_.Ticks(start_, TickPeriod);
  packets_.Want(!status_.ConnectionStatus.load());

  Packet packet;
  for (;;) {
    base::TimePoint deadline = std::min(nextTick_, retryAt_);
    switch (packets_.Receive(packet, ctx, clock_, deadline)) {
      case base::Received::Cancelled:
        // A held request is never made.
        LOG_TEXT(stopLine);
        end();
        return {};

      case base::Received::Closed:
        // Closed only after this task has ended; nothing more can come.
        end();
        return {};

      case base::Received::Value: onPacket(packet); break;

      case base::Received::Timeout: {
        base::TimePoint now = clock_.Now();
        // A tick and the expiry can fall due together (the countdown started on a tick): the
        // tick goes first, so the next countdown starts a period later and requests come
        // about every 31 s.
        if (now >= nextTick_) {
          onTick(now);
        } else if (now >= retryAt_) {
          if (base::Status made = onExpiry(); !made) return made;
        }
        // Woken by an answer, or one that came meanwhile.
        if (base::Status made = onAnswers(); !made) return made;
        break;
      }
    }
  }
}

void Watchdog::onPacket(const Packet& packet) {
  lastConnected_ = clock_.Now();
  packets_.Want(false);
  if (status_.ConnectionStatus.load(std::memory_order_relaxed)) return;
  status_.ConnectionStatus.store(true);
  if (w_) {
    const Layers& l = packet.layers;
    std::string network = l.network ? l.network->String() : missingFlow;
    std::string transport = l.transport ? l.transport->String() : missingFlow;
    LOGF("%s ; %s", network.c_str(), transport.c_str());
    w_->Invalidate();
  }
  retryAt_ = noCountdown;
  held_ = false;
  if (server_) server_->Pace(ConnectedQueryPeriod);
  publishWait();
}

void Watchdog::onTick(base::TimePoint now) {
  // Ticks never queue: the next one is the next whole period after now.
  nextTick_ += TickPeriod * ((now - nextTick_) / TickPeriod + 1);
  lastConnected_ = std::max(lastConnected_, packets_.LastArrival());
  if (now - lastConnected_ > SilenceThreshold) {
    // Ask first, then look again: a packet that came meanwhile is seen here or sent.
    packets_.Want(true);
    lastConnected_ = std::max(lastConnected_, packets_.LastArrival());
  }
  if (now - lastConnected_ <= SilenceThreshold) {
    // The first tick after `t`: no tick up to two seconds after a packet finds a silence, so
    // the watchdog sleeps through those while packets come.
    const base::TimePoint quietUntil = lastConnected_ + SilenceThreshold;
    nextTick_ = std::max(nextTick_, start_ + TickPeriod * ((quietUntil - start_) / TickPeriod + 1));
    return;
  }
  if (retryAt_ == noCountdown) {
    retryStartAt_ = now;
    retryAt_ = now + RetryCountdown;
    slotAskedFor_ = false;
  }
  status_.RetryIn.store((RetryCountdown - (now - retryStartAt_)).count());
  if (status_.ConnectionStatus.exchange(false) && w_) w_->RequestAttention();
  if (server_) server_->Pace(SilentQueryPeriod);
  publishWait();
  if (w_) w_->Invalidate();
}

base::Status Watchdog::onExpiry() {
  retryAt_ = noCountdown;
  // A server that answered before and not the last two times (2 s apart) is down or
  // restarting: a request now would fail in the game, so it waits for the server's answer.
  if (server_ && answeredSinceStart_ && unansweredInARow_ >= 2) {
    if (!held_) {
      held_ = true;
      LOG_TEXT(heldLine);
      publishWait();
    }
    return {};
  }
  return request(expiryLine);
}

base::Status Watchdog::onAnswers() {
  if (!server_) return {};
  while (std::optional<ServerStatus> heard = server_->Take()) {
    if (!heard->answered) {
      ++unansweredInARow_;
      continue;
    }
    const bool wasFull = lastAnswer_ && isFull(*lastAnswer_);
    answeredSinceStart_ = true;
    unansweredInARow_ = 0;
    lastAnswer_ = std::move(*heard);
    if (held_) {
      held_ = false;
      if (base::Status made = request(answersAgainLine); !made) return made;
    } else if (wasFull && !isFull(*lastAnswer_) && retryAt_ != noCountdown && !slotAskedFor_ &&
               !status_.ConnectionStatus.load(std::memory_order_relaxed)) {
      // The slot goes to whoever asks first. Once a countdown, which goes on: should the slot
      // be gone, its expiry asks again.
      slotAskedFor_ = true;
      if (base::Status made = request(slotFreeLine, true); !made) return made;
    }
  }
  publishWait();
  return {};
}

base::Status Watchdog::request(const char* line, bool keepCountdown) {
  if (!keepCountdown) retryAt_ = noCountdown;
  if (base::Status launched = parts_.launch(ConnectUri()); !launched)
    return std::unexpected(base::Of(base::Part::Launcher, launched.error()));
  LOG_TEXT(line);
  if (w_) w_->RequestAttention();
  status_.LastReconnectAt.store(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  ++status_.ReconnectRequests;
  // The log tells whether the server itself answers after each request.
  if (parts_.query) parts_.query->LogNext();
  return {};
}

void Watchdog::publishWait() {
  RequestWait wait;
  if (held_) {
    wait.why = RequestWait::Why::ServerSilent;
  } else if (lastAnswer_ && isFull(*lastAnswer_) && !status_.ConnectionStatus.load(std::memory_order_relaxed)) {
    wait = {RequestWait::Why::ServerFull, lastAnswer_->info.players, lastAnswer_->info.maxPlayers};
  }
  if (wait == published_) return;
  published_ = wait;
  status_.Waits.store(wait);
  if (w_) w_->Invalidate();
}

void Watchdog::end() {
  // A stopped run waits for nothing.
  held_ = false;
  lastAnswer_.reset();
  publishWait();
}

}  // namespace

base::Status watchPackets(std::stop_token ctx, PacketChan& packets, RunStatus& status, base::Redrawable* w,
                          const RunParts& parts) {
  return Watchdog(packets, status, w, parts).Run(ctx);
}

}  // namespace steam
