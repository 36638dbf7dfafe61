#include "steam/server_query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/settings.h"

namespace steam {
namespace {

// The local port of the open query socket; 0 while there is none.
std::atomic<std::uint16_t> queryLocalPort{0};

// How long one receive waits in real time before the time limit is read again from the clock
// (which a test may drive) and the stop token is checked.
constexpr std::chrono::milliseconds receiveSlice{50};

// A2S replies that are not split fit in 1400 bytes; anything larger is not one of them.
constexpr std::size_t replyBufferSize = 1400;

bool parseAddress(std::string_view text, std::array<std::uint8_t, 4>& ip, std::uint16_t& port) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (p == end || *p++ != '.')) return false;
    auto [next, ec] = std::from_chars(p, end, ip[i]);
    if (ec != std::errc()) return false;
    p = next;
  }
  if (p == end || *p++ != ':') return false;
  auto [next, ec] = std::from_chars(p, end, port);
  return ec == std::errc() && next == end;
}

long long pingMs(base::Duration ping) { return std::llround(double(ping.count()) / 1e6); }

}  // namespace

std::string StatusTooltipText(const ServerStatus& s) {
  if (!s.answered) return "The server does not answer";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%u/%u players \u00B7 %lld ms", unsigned{s.info.players},
                unsigned{s.info.maxPlayers}, pingMs(s.ping));
  return s.info.name + " \u00B7 " + s.info.map + " \u00B7 " + counts;
}

std::string StatusLogText(const ServerStatus& s) {
  if (!s.answered) return "Server status: no answer within 1 s";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%u/%u players, %lld ms", unsigned{s.info.players},
                unsigned{s.info.maxPlayers}, pingMs(s.ping));
  return "Server status: " + s.info.name + ", " + s.info.map + ", " + counts;
}

bool IsServerQueryTraffic(const Layers& layers) {
  std::uint16_t port = queryLocalPort.load(std::memory_order_relaxed);
  return port != 0 && layers.transport && (layers.transport->src == port || layers.transport->dst == port);
}

ServerQuery::ServerQuery(std::string_view address, base::Clock& clock) : clock_(clock) {
  if (!parseAddress(address, ip_, port_)) port_ = 0;
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ServerQuery::~ServerQuery() {
  task_.request_stop();
  task_.join();
  if (socket_) queryLocalPort.store(0);
}

void ServerQuery::Watch(bool on) {
  std::lock_guard lock(m_);
  if (watching_ == on) return;
  watching_ = on;
  wake_.notify_all();
}

void ServerQuery::LogNext() {
  std::lock_guard lock(m_);
  ++logsOwed_;
  wake_.notify_all();
}

std::optional<ServerStatus> ServerQuery::Latest() {
  std::lock_guard lock(m_);
  return latest_;
}

void ServerQuery::run(std::stop_token stop) {
  std::stop_callback wakeOnStop(stop, [this] {
    std::lock_guard lock(m_);
    wake_.notify_all();
  });
  std::unique_lock lock(m_);
  for (;;) {
    // Wait for someone to want a status and for the 5 s spacing to allow a query.
    for (;;) {
      if (stop.stop_requested()) return;
      bool wanted = watching_ || logsOwed_ > 0;
      if (wanted && clock_.Now() >= nextAllowed_) break;
      clock_.WaitUntil(wake_, lock, wanted ? nextAllowed_ : base::TimePoint::max());
    }
    int logs = std::exchange(logsOwed_, 0);
    nextAllowed_ = clock_.Now() + QueryInterval;
    lock.unlock();
    ServerStatus status = query(stop);
    if (stop.stop_requested()) return;
    for (int i = 0; i < logs; ++i) LOG_TEXT(StatusLogText(status));
    lock.lock();
    latest_ = std::move(status);
    if (base::Redrawable* w = window_.load(); w && watching_) w->Invalidate();
  }
}

ServerStatus ServerQuery::query(std::stop_token stop) {
  ServerStatus out;
  if (!socket_ && port_ != 0) {
    if (auto s = platform::UdpSocket::Connect(ip_, port_)) {
      socket_.emplace(std::move(*s));
      queryLocalPort.store(socket_->LocalPort());
    }
  }
  if (!socket_) return out;

  std::array<std::uint8_t, replyBufferSize> buffer;
  // Replies left over from an earlier query (a late answer, a second reply form) are not this one's.
  for (int i = 0; i < 64 && socket_->Receive(buffer, std::chrono::milliseconds(0)) != 0; ++i) {
  }

  // Receives wait in short real-time slices and read the time limit from the clock in between;
  // this empty wait on the clock between slices costs nothing on the system clock and lets a
  // driven clock see that the query waits on it.
  std::mutex sliceMutex;
  std::condition_variable_any sliceWait;
  std::unique_lock sliceLock(sliceMutex);

  a2s::Exchange exchange;
  base::TimePoint deadline = clock_.Now() + QueryTimeLimit;
  base::TimePoint sentAt = clock_.Now();
  if (!socket_->Send(exchange.Start())) return out;
  for (;;) {
    base::TimePoint now = clock_.Now();
    if (now >= deadline || stop.stop_requested()) return out;
    auto wait = std::min<base::Duration>(deadline - now, receiveSlice);
    std::ptrdiff_t n = socket_->Receive(buffer, std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (n <= 0) {
      clock_.WaitUntil(sliceWait, sliceLock, now);
      continue;
    }
    a2s::Exchange::Step step = exchange.OnDatagram(std::span(buffer.data(), static_cast<std::size_t>(n)));
    switch (step.kind) {
      case a2s::Exchange::Step::Kind::Wait:
        break;
      case a2s::Exchange::Step::Kind::Send:
        sentAt = clock_.Now();
        if (!socket_->Send(step.request)) return out;
        break;
      case a2s::Exchange::Step::Kind::Answer:
        out.answered = true;
        out.info = std::move(step.info);
        out.ping = clock_.Now() - sentAt;
        return out;
      case a2s::Exchange::Step::Kind::GiveUp:
        return out;
    }
  }
}

ServerQuery& GameServerStatus() {
  static auto* query = new ServerQuery(settings::GameServerAddress);
  return *query;
}

}  // namespace steam
