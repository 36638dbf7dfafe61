#pragma once
// The game server's own view of itself (name, map, players, ping), asked with A2S_INFO from one
// background task. Two users: the status line's tooltip, which asks while it shows, and the log
// line after each reconnect attempt. The query's datagrams use the game server's port 27015, so
// the capture would take them for the player's traffic: IsServerQueryTraffic tells them apart.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/redraw.h"
#include "platform/udp_socket.h"
#include "steam/a2s.h"
#include "steam/decoder.h"

namespace steam {

inline constexpr std::chrono::seconds QueryTimeLimit{1};
inline constexpr std::chrono::seconds QueryInterval{5};

// The outcome of one query.
struct ServerStatus {
  bool answered = false;
  a2s::ServerInfo info;
  base::Duration ping{};  // the round trip of the request that got the answer
};

// "<name> · <map> · <players>/<max players> players · <ping> ms", or "The server does not answer".
std::string StatusTooltipText(const ServerStatus& status);
// "Server status: <name>, <map>, <players>/<max players> players, <ping> ms", or
// "Server status: no answer within 1 s".
std::string StatusLogText(const ServerStatus& status);

// True for a packet to or from the local port of a status query's socket (either direction):
// such packets are never the player's traffic.
bool IsServerQueryTraffic(const Layers& layers);

class ServerQuery {
 public:
  // `address` is "a.b.c.d:port". The task starts here and ends with the object.
  explicit ServerQuery(std::string_view address, base::Clock& clock = base::SystemClock());
  ~ServerQuery();
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  // While true, a query runs at once and then every 5 s; each outcome asks `w` for a redraw.
  void Watch(bool on);
  // The next query's outcome is logged as one line; it runs at once, or when the 5 s spacing allows.
  void LogNext();
  void SetWindow(base::Redrawable* w) { window_.store(w); }
  // The latest outcome, if any query has ended yet.
  std::optional<ServerStatus> Latest();

 private:
  void run(std::stop_token stop);
  ServerStatus query(std::stop_token stop);

  base::Clock& clock_;
  std::array<std::uint8_t, 4> ip_{};
  std::uint16_t port_ = 0;
  std::atomic<base::Redrawable*> window_{nullptr};

  std::mutex m_;
  std::condition_variable_any wake_;
  bool watching_ = false;
  int logsOwed_ = 0;
  std::optional<ServerStatus> latest_;

  // Task only.
  std::optional<platform::UdpSocket> socket_;  // opened at the first query, then kept for the run
  base::TimePoint nextAllowed_{};
  std::jthread task_;  // last: stopped and joined before the fields above go
};

// The build's game server, made at first use and kept until the process ends.
ServerQuery& GameServerStatus();

}  // namespace steam
