#include "steam/server_query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/log.h"

namespace steam {
namespace {

// How long one receive waits in real time before the time limit is read again from the clock
// (which a test may drive) and the stop token is checked.
constexpr std::chrono::milliseconds receiveSlice{50};

// Datagrams left from earlier queries are read and dropped for at most this long before a
// request goes out: a flood must not hold the query up for good.
constexpr std::chrono::milliseconds drainLimit{100};

// A2S replies that are not split fit in 1400 bytes; anything larger is not one of them.
constexpr std::size_t replyBufferSize = 1400;

// Outcomes a follower has not taken yet, at most: it takes them as they come, a few seconds apart.
constexpr std::size_t followerBacklog = 8;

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

long long pingMs(base::Duration ping) {
  return std::llround(double(ping.count()) / 1e6);
}

// The length of the UTF-8 sequence at the start of `s` and its code point; 1 and -1 for a byte
// that starts no valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::pair<std::size_t, long> nextCodePoint(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(0);
  if (b < 0x80) return {1, b};
  std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return {1, -1};
  // The second byte's range depends on the first; the rest are plain continuation bytes.
  unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (at(1) < lo || at(1) > hi) return {1, -1};
  long cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return {1, -1};
    cp = cp << 6 | (at(i) & 0x3F);
  }
  return {n, cp};
}

// C0 and C1 controls, DEL, and the Unicode Bidi_Control characters (marks, embeddings,
// overrides, isolates).
bool unshowable(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string ServerText(std::string_view text, std::size_t limit, bool shown) {
  std::string out;
  std::size_t count = 0;
  std::size_t keptBytes = 0;  // of `out`, when the text fits in limit - 1 characters
  for (std::size_t i = 0; i < text.size();) {
    auto [n, cp] = nextCodePoint(text.substr(i));
    if (++count == limit) keptBytes = out.size();
    if (count > limit) {
      out.resize(keptBytes);
      return out + "\u2026";
    }
    if (shown && (cp < 0 || unshowable(cp))) {
      out += '?';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string StatusTooltipText(const ServerStatus& s) {
  if (!s.answered) return "The server does not answer";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%u/%u players \u00B7 %lld ms", unsigned{s.info.players},
                unsigned{s.info.maxPlayers}, pingMs(s.ping));
  return ServerText(s.info.name, NameLimit, true) + " \u00B7 " + ServerText(s.info.map, MapLimit, true) + " \u00B7 " +
         counts;
}

std::string StatusLogText(const ServerStatus& s) {
  if (!s.answered) return "Server status: no answer within 1 s";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%u/%u players, %lld ms", unsigned{s.info.players}, unsigned{s.info.maxPlayers},
                pingMs(s.ping));
  return "Server status: " + ServerText(s.info.name, NameLimit, false) + ", " +
         ServerText(s.info.map, MapLimit, false) + ", " + counts;
}

ServerQuery::ServerQuery(std::string_view address, base::Clock& clock) : clock_(clock) {
  if (!parseAddress(address, ip_, port_)) port_ = 0;
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ServerQuery::~ServerQuery() {
  task_.request_stop();
  task_.join();
}

ServerQuery::Follower::Follower(ServerQuery& query, std::function<void()> heard)
    : query_(query), heard_(std::move(heard)) {
  std::lock_guard lock(query_.m_);
  query_.followers_.push_back(this);
}

ServerQuery::Follower::~Follower() {
  std::lock_guard lock(query_.m_);
  std::erase(query_.followers_, this);
}

void ServerQuery::Follower::Pace(base::Duration period) {
  std::lock_guard lock(query_.m_);
  if (period_ == period) return;
  period_ = period;
  query_.wake_.notify_all();
}

void ServerQuery::Follower::AskNow() {
  std::lock_guard lock(query_.m_);
  askedNow_ = true;
  query_.wake_.notify_all();
}

std::optional<ServerStatus> ServerQuery::Follower::Take() {
  std::lock_guard lock(query_.m_);
  if (outcomes_.empty()) return std::nullopt;
  ServerStatus next = std::move(outcomes_.front());
  outcomes_.pop_front();
  return next;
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

std::optional<ServerStatus> ServerQuery::LatestAnswer() {
  std::lock_guard lock(m_);
  return latestAnswer_;
}

base::TimePoint ServerQuery::nextDue() const {
  // Each user's period from the start of the last query: one query serves every user whose
  // turn has come, and none comes sooner than the shortest period asks.
  base::Duration period = base::Duration::max();
  if (watching_ || logsOwed_ > 0) period = QueryInterval;
  for (const Follower* f : followers_) {
    if (f->askedNow_) period = std::min<base::Duration>(period, QuerySpacing);
    if (f->period_ > base::Duration::zero())
      period = std::min<base::Duration>(period, std::max<base::Duration>(f->period_, QuerySpacing));
  }
  if (period == base::Duration::max()) return base::TimePoint::max();
  return lastBegun_ ? *lastBegun_ + period : base::TimePoint::min();
}

void ServerQuery::run(std::stop_token stop) {
  std::stop_callback wakeOnStop(stop, [this] {
    std::lock_guard lock(m_);
    wake_.notify_all();
  });
  std::unique_lock lock(m_);
  for (;;) {
    // Wait for someone to want a status and for the spacing to allow a query.
    for (;;) {
      if (stop.stop_requested()) return;
      const base::TimePoint due = nextDue();
      if (due != base::TimePoint::max() && clock_.Now() >= due) break;
      clock_.WaitUntil(wake_, lock, due);
    }
    int logs = std::exchange(logsOwed_, 0);
    for (Follower* f : followers_) f->askedNow_ = false;
    lastBegun_ = clock_.Now();
    ++begun_;
    lock.unlock();
    ServerStatus status = query(stop);
    if (stop.stop_requested()) return;
    for (int i = 0; i < logs; ++i) LOG_TEXT(StatusLogText(status));
    lock.lock();
    for (Follower* f : followers_) {
      f->outcomes_.push_back(status);
      if (f->outcomes_.size() > followerBacklog) f->outcomes_.pop_front();
      if (f->heard_) f->heard_();
    }
    if (status.answered) latestAnswer_ = status;
    latest_ = std::move(status);
    ++ended_;
    if (base::Redrawable* w = window_.load(); w && watching_) w->Invalidate();
  }
}

ServerStatus ServerQuery::query(std::stop_token stop) {
  ServerStatus out;
  if (!socket_ && port_ != 0) {
    if (auto s = platform::UdpSocket::Connect(ip_, port_)) {
      socket_.emplace(std::move(*s));
      localPort_.store(socket_->LocalPort());
    }
  }
  if (!socket_) return out;

  std::array<std::uint8_t, replyBufferSize> buffer;

  // Receives wait in short real-time slices and read the time limit from the clock in between;
  // this empty wait on the clock between slices costs nothing on the system clock and lets a
  // driven clock see that the query waits on it.
  std::mutex sliceMutex;
  std::condition_variable_any sliceWait;
  std::unique_lock sliceLock(sliceMutex);

  a2s::Exchange exchange;
  base::TimePoint deadline = clock_.Now() + QueryTimeLimit;
  // Replies left over from an earlier query (a late answer, a second reply form) are not this one's.
  drain();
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
      case a2s::Exchange::Step::Kind::Wait: break;
      case a2s::Exchange::Step::Kind::Send:
        // Only a reply that comes after the challenged request answers it, and its ping counts
        // from there: whatever came before is dropped.
        drain();
        sentAt = clock_.Now();
        if (!socket_->Send(step.request)) return out;
        break;
      case a2s::Exchange::Step::Kind::Answer:
        out.answered = true;
        out.info = std::move(step.info);
        out.ping = clock_.Now() - sentAt;
        return out;
      case a2s::Exchange::Step::Kind::GiveUp: return out;
    }
  }
}

void ServerQuery::drain() {
  std::array<std::uint8_t, replyBufferSize> buffer;
  const base::TimePoint until = clock_.Now() + drainLimit;
  while (socket_->Receive(buffer, std::chrono::milliseconds(0)) != 0 && clock_.Now() < until) {
  }
}

}  // namespace steam
