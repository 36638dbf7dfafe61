#include "ui/auto_reconnect.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/local_time.h"

namespace ui {

namespace {

constexpr const char* prompt = "Apasa pe butonul START daca vrei sa fi un KX-ist adevarat!!";

}  // namespace

AutoReconnect NewAutoReconnect(Window& window, const MonitorState& state, MonitorControl& control) {
  return AutoReconnect{
      .Window = &window, .control = &control, .state = &state, .startButton = {}, .theme = NewTheme(window)};
}

std::string StatusTooltip(const std::optional<steam::ServerStatus>& latest, int requests, std::time_t lastAt,
                          steam::RequestWait wait) {
  std::string text = latest ? steam::StatusTooltipText(*latest) : "";
  auto addLine = [&text](const char* line) {
    if (!text.empty()) text += '\n';
    text += line;
  };
  char line[96];
  if (requests > 0) {
    std::snprintf(line, sizeof line, "Reconnect requests: %d, the last at %s", requests,
                  platform::LocalClockText(lastAt).c_str());
    addLine(line);
  }
  switch (wait.why) {
    case steam::RequestWait::Why::ServerSilent: addLine("Waiting for the server to answer"); break;
    case steam::RequestWait::Why::ServerFull:
      std::snprintf(line, sizeof line, "Server full (%u/%u); joining when a slot frees", unsigned{wait.players},
                    unsigned{wait.maxPlayers});
      addLine(line);
      break;
    case steam::RequestWait::Why::Nothing: break;
  }
  return text;
}

StatusLine ConnectionStatusLine(bool started, bool connected, std::int64_t retryInNs) {
  StatusLine line;
  if (!started) {
    std::snprintf(line.text.data(), line.text.size(), "Not started");
    line.color = Color{0, 0, 0, 255};
  } else if (connected) {
    std::snprintf(line.text.data(), line.text.size(), "Connected");
    line.color = Color{0, 200, 0, 255};
  } else {
    std::uint64_t ns =
        retryInNs < 0 ? 0 - static_cast<std::uint64_t>(retryInNs) : static_cast<std::uint64_t>(retryInNs);
    double seconds = double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
    // Rounded here, half to even: printf's own rounding of halves differs between C libraries.
    std::snprintf(line.text.data(), line.text.size(), "Disconnected (Retrying in %.0f seconds)",
                  std::nearbyint(seconds));
    line.color = Color{200, 0, 0, 255};
  }
  return line;
}

// While the pointer rests on the status line, the server is asked for its status (now, then
// every 5 s) and the latest answer shows beside the pointer. The query task asks for a redraw
// when an answer comes, so the tooltip follows without any input.
void AutoReconnect::serverStatusTooltip(Rect statusBox) {
  bool hovered = Hovered(statusBox);
  if (!hovered && !statusHovered) return;
  if (hovered != statusHovered) {
    statusHovered = hovered;
    control->WatchServer(hovered);
  }
  if (!hovered) return;
  // A stopped run waits for nothing, whatever a run winding down still says.
  const steam::RequestWait wait = started ? state->Waits.load() : steam::RequestWait{};
  std::string text = StatusTooltip(control->LatestServerStatus(), state->ReconnectRequests.load(),
                                   state->LastReconnectAt.load(), wait);
  // The tooltip takes its size from the text of the frame before: new text needs one more
  // frame to be shown whole, and nothing else may ask for one while the status stays the same.
  if (text != tooltipText) {
    tooltipText = text;
    Window->Invalidate();
  }
  if (!text.empty()) Tooltip(theme, 14, text);
}

Size AutoReconnect::Layout(Context& gtx) {
  if (!initialized) {
    initialized = true;
    Window->Option({Windowed(), SizeDp(600, 400)});
  }

  // One click per frame, taken before the button is laid out: a click it registers below is
  // acted upon in the next frame.
  if (startButton.Clicked() || std::exchange(ToggleAsked, false)) {
    if (!started) {
      // A launcher that cannot start begins no run; the owner ends the program with its error.
      if (control->Start()) started = true;
    } else {
      control->Stop();
      started = false;
    }
  }

  StatusLine status = ConnectionStatusLine(started, state->ConnectionStatus.load(), state->RetryIn.load());
  const Insets insets{0, 0, 10, 10};
  int width = gtx.constraints.w - gtx.Dp(insets.left) - gtx.Dp(insets.right);
  float promptSp = 14, statusSp = theme.textSize;
  const int heights[] = {
      MeasureLabel(theme, promptSp, prompt, width).h,
      MeasureLabel(theme, statusSp, status.text.data(), width).h,
      ButtonHeight(gtx, theme),
      gtx.Dp(25),
  };
  Rect boxes[4];
  SpaceEvenlyColumn(gtx.constraints, gtx.metric, insets, heights, boxes);
  Label(theme, promptSp, Color{0, 0, 0, 255}, prompt, boxes[0]);
  Label(theme, statusSp, status.color, status.text.data(), boxes[1]);
  Button(gtx, theme, startButton, "startButton", started ? "Stop" : "Start", boxes[2]);
  serverStatusTooltip(boxes[1]);
  return gtx.constraints;
}

}  // namespace ui
