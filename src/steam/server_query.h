#pragma once
// The game server's own view of itself (name, map, players, ping), asked with A2S_INFO from one
// background task. Its users: the status line's tooltip, which asks while it shows; the log line
// after each reconnect request; and a monitoring run, which times its requests by the answers
// (Follower). One query serves every user whose turn has come. The query's datagrams go to the
// game's port: the capture tells them from the player's traffic by their payload, and the
// server's challenges to this query by its local port (LocalPort).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/redraw.h"
#include "platform/udp_socket.h"
#include "steam/a2s.h"
#include "steam/decoder.h"

namespace steam {

inline constexpr std::chrono::seconds QueryTimeLimit{1};
// The tooltip's pace, and the spacing of the log's queries.
inline constexpr std::chrono::seconds QueryInterval{5};
// The shortest spacing of two queries (a run that waits for the server asks at this pace).
inline constexpr std::chrono::seconds QuerySpacing{2};

// The outcome of one query.
struct ServerStatus {
  bool answered = false;
  a2s::ServerInfo info;
  base::Duration ping{};  // the round trip of the request that got the answer
};

// The server's name and map are shown and logged at most this many characters long.
inline constexpr std::size_t NameLimit = 64;
inline constexpr std::size_t MapLimit = 32;

// "<name> · <map> · <players>/<max players> players · <ping> ms", or "The server does not answer".
// Control and bidirectional control characters and invalid UTF-8 in the server's text show as
// "?", so that it stays one line that reads in order.
std::string StatusTooltipText(const ServerStatus& status);
// "Server status: <name>, <map>, <players>/<max players> players, <ping> ms", or
// "Server status: no answer within 1 s".
std::string StatusLogText(const ServerStatus& status);

// `text` cut to at most `limit` characters (code points; a byte that is no UTF-8 counts as one),
// its last one "…" when it was longer. With `shown`, the characters a tooltip must not render
// as they are become "?".
std::string ServerText(std::string_view text, std::size_t limit, bool shown);

class ServerQuery {
 public:
  // `address` is "a.b.c.d:port". The task starts here and ends with the object.
  explicit ServerQuery(std::string_view address, base::Clock& clock = base::SystemClock());
  ~ServerQuery();
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  // A monitoring run's use of the query, for as long as it lives: a query at its own pace, and
  // every outcome from its making on, in order. Made and used on one task; the query outlives it.
  class Follower {
   public:
    // `heard` is called on the query's task after each outcome is kept; it must return at once.
    Follower(ServerQuery& query, std::function<void()> heard);
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // A query every `period` from the start of the last one, whoever asked for that; zero: none.
    void Pace(base::Duration period);
    // One query as soon as the 2 s spacing allows.
    void AskNow();
    // The oldest outcome not taken yet.
    std::optional<ServerStatus> Take();

   private:
    friend class ServerQuery;
    ServerQuery& query_;
    std::function<void()> heard_;
    // Under the query's lock.
    base::Duration period_{};
    bool askedNow_ = false;
    std::deque<ServerStatus> outcomes_;
  };

  // While true, a query runs at once and then every 5 s; each outcome asks `w` for a redraw.
  void Watch(bool on);
  // The next query's outcome is logged as one line; it runs at once, or when the 5 s spacing allows.
  void LogNext();
  void SetWindow(base::Redrawable* w) { window_.store(w); }
  // The latest outcome, if any query has ended yet.
  std::optional<ServerStatus> Latest();
  // The latest answer, if the server has ever answered.
  std::optional<ServerStatus> LatestAnswer();
  // The query socket's local port; 0 until the first query opens it.
  const std::atomic<std::uint16_t>& LocalPort() const { return localPort_; }
  // Queries begun and ended so far: one is under way while they differ.
  std::uint64_t Begun() const { return begun_.load(); }
  std::uint64_t Ended() const { return ended_.load(); }

 private:
  // When the next query is due, from the users' wishes; max when nobody wants one. Under m_.
  base::TimePoint nextDue() const;
  void run(std::stop_token stop);
  ServerStatus query(std::stop_token stop);
  void drain();

  base::Clock& clock_;
  std::array<std::uint8_t, 4> ip_{};
  std::uint16_t port_ = 0;
  std::atomic<base::Redrawable*> window_{nullptr};
  std::atomic<std::uint16_t> localPort_{0};
  std::atomic<std::uint64_t> begun_{0};
  std::atomic<std::uint64_t> ended_{0};

  std::mutex m_;
  std::condition_variable_any wake_;
  bool watching_ = false;
  int logsOwed_ = 0;
  std::vector<Follower*> followers_;
  std::optional<ServerStatus> latest_;
  std::optional<ServerStatus> latestAnswer_;
  std::optional<base::TimePoint> lastBegun_;  // none before the first query

  // Task only.
  std::optional<platform::UdpSocket> socket_;  // opened at the first query, then kept for the run
  std::jthread task_;                          // last: stopped and joined before the fields above go
};

}  // namespace steam
