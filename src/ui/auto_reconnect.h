#pragma once
// The auto-reconnect screen: the prompt, the connection status and the Start/Stop button.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/redraw.h"
#include "steam/monitor_packets.h"
#include "steam/steam.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

// What the screen calls: the launcher with the connect URI on Start, and the monitor run that
// Start begins. Tests put recording stand-ins in.
struct AutoReconnectOps {
  std::function<base::Status(const std::string& url)> launch = steam::Openbrowser;
  std::function<std::string()> connectUri = steam::ConnectUri;
  std::function<void(std::stop_token, std::atomic<bool>&, std::atomic<std::int64_t>&, base::Redrawable*)> monitor =
      steam::MonitorPackets;
};

struct AutoReconnect {
  ui::Window* Window;
  AutoReconnectOps ops;
  bool started = false;  // a monitor run is going; the button reads "Stop"
  Clickable startButton;
  Theme theme;
  std::atomic<bool> ConnectionStatus{false};  // written by the watchdog
  std::atomic<std::int64_t> RetryIn{0};       // nanoseconds; written by the watchdog
  std::stop_source ctx;                       // the current (or last) monitor run's token
  std::function<void()> Cancel;               // cancels whatever `ctx` holds
  bool initialized = false;                   // the one window size request was made
  bool statusHovered = false;                 // the pointer rested on the status line last frame
  std::optional<base::Error> Failure{};       // Start could not launch the game client: the window task ends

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

}  // namespace ui
