#pragma once
// The auto-reconnect screen: the prompt, the connection status and the Start/Stop button.
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/redraw.h"
#include "steam/monitor_packets.h"
#include "steam/server_query.h"
#include "steam/steam.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

// What the screen calls: the launcher with the connect URI on Start, and the monitor run that
// Start begins. Tests put recording stand-ins in.
struct AutoReconnectOps {
  std::function<base::Status(const std::string& url)> launch = steam::Openbrowser;
  std::function<std::string()> connectUri = steam::ConnectUri;
  std::function<void(std::stop_token, std::atomic<bool>&, std::atomic<std::int64_t>&, base::Redrawable*,
                     steam::RunParts)>
      monitor = steam::MonitorPackets;
};

struct AutoReconnect {
  ui::Window* Window;
  AutoReconnectOps ops;
  bool started = false;      // a monitor run is going; the button reads "Stop"
  bool ToggleAsked = false;  // Start or Stop chosen outside the window: acted on as a click
  Clickable startButton;
  Theme theme;
  std::atomic<bool> ConnectionStatus{false};  // written by the watchdog
  std::atomic<std::int64_t> RetryIn{0};       // nanoseconds; written by the watchdog
  std::stop_source ctx;                       // the current (or last) monitor run's token
  std::function<void()> Cancel;               // cancels whatever `ctx` holds
  bool initialized = false;                   // the one window size request was made
  bool statusHovered = false;                 // the pointer rested on the status line last frame
  std::string tooltipText{};                  // the status tooltip's text in the last frame
  std::optional<base::Error> Failure{};       // Start could not launch the game client: the window task ends
  // The game server's status, for the tooltip and for the log line after each reconnect
  // attempt; every run shares it, so each one knows its port.
  std::shared_ptr<steam::ServerQuery> query;
  // The watchdogs' reconnect requests so far (all runs), and when the last one was made.
  std::atomic<int> ReconnectRequests{0};
  std::atomic<std::time_t> LastReconnectAt{0};

  Size Layout(Context& gtx);

 private:
  void serverStatusTooltip(Rect statusBox);
};

AutoReconnect NewAutoReconnect(Window& window, AutoReconnectOps ops = {});

// What the status label shows.
struct StatusLine {
  std::array<char, 64> text{};
  Color color;
};
StatusLine ConnectionStatusLine(bool started, bool connected, std::int64_t retryInNs);

// The status line's tooltip: the server's latest answer, if any, then "Reconnect requests: %d,
// the last at %H:%M:%S" once there has been one. Empty when there is neither.
std::string StatusTooltip(const std::optional<steam::ServerStatus>& latest, int requests, std::time_t lastAt);

}  // namespace ui
