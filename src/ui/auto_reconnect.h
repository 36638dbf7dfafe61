#pragma once
// The auto-reconnect screen: the prompt, the connection status and the Start/Stop button. It
// only draws: the monitor runs belong to the program's owner, which hands the screen a view of
// their status and is handed each Start and Stop.
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "steam/run_status.h"
#include "steam/server_query.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

// The monitor runs' status as the screens see it: they only read it.
using MonitorState = const steam::RunStatus;

// What the screen asks of the monitor runs' owner, on the window task.
class MonitorControl {
 public:
  virtual ~MonitorControl() = default;
  // Opens the connect URI, then begins a monitor run; returns at once. The launcher's error
  // when the URI could not be handed over: then no run begins.
  virtual base::Status Start() = 0;
  // Ends the current run without waiting for it.
  virtual void Stop() = 0;
  // While on, the game server is asked for its status (at once, then every 5 s).
  virtual void WatchServer(bool on) = 0;
  // The latest outcome of those questions, if any has come.
  virtual std::optional<steam::ServerStatus> LatestServerStatus() = 0;
  // The server's latest answer to any of the program's questions, if it has ever answered.
  virtual std::optional<steam::ServerStatus> LatestServerAnswer() = 0;
};

struct AutoReconnect {
  ui::Window* Window;
  MonitorControl* control;
  const MonitorState* state;
  bool started = false;      // a monitor run is going; the button reads "Stop"
  bool ToggleAsked = false;  // Start or Stop chosen outside the window: acted on as a click
  Clickable startButton;
  Theme theme;
  bool initialized = false;    // the one window size request was made
  bool statusHovered = false;  // the pointer rested on the status line last frame
  std::string tooltipText{};   // the status tooltip's text in the last frame

  Size Layout(Context& gtx);

 private:
  void serverStatusTooltip(Rect statusBox);
};

AutoReconnect NewAutoReconnect(Window& window, const MonitorState& state, MonitorControl& control);

// What the status label shows.
struct StatusLine {
  std::array<char, 64> text{};
  Color color;
};
StatusLine ConnectionStatusLine(bool started, bool connected, std::int64_t retryInNs);

// The status line's tooltip: the server's latest answer, if any, then "Reconnect requests: %d,
// the last at %H:%M:%S" once there has been one, then why the next request waits, if it does.
// Empty when there is none of these.
std::string StatusTooltip(const std::optional<steam::ServerStatus>& latest, int requests, std::time_t lastAt,
                          steam::RequestWait wait = {});

}  // namespace ui
