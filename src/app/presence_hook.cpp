#include "app/presence_hook.h"

#include "base/settings.h"
#include "platform/desktop_presence.h"

namespace app {

namespace {

platform::PresenceMark markOf(presence::Mark mark) {
  switch (mark) {
    case presence::Mark::Green: return platform::PresenceMark::Green;
    case presence::Mark::Red: return platform::PresenceMark::Red;
    case presence::Mark::Grey: break;
  }
  return platform::PresenceMark::Grey;
}

// The name the server gave in its latest answer, else the address it is watched at.
std::string serverName(ui::MonitorControl& control) {
  std::optional<steam::ServerStatus> latest = control.LatestServerAnswer();
  if (latest && !latest->info.name.empty()) return steam::ServerText(latest->info.name, steam::NameLimit, true);
  return std::string(settings::GameServerAddress);
}

}  // namespace

PresenceHook::PresenceHook() : notices_(base::SystemClock()) {}

PresenceHook::~PresenceHook() = default;

void PresenceHook::End() {
  ended_ = true;
  desktop_.reset();
}

void PresenceHook::Follow(ui::Window& window, ui::AutoReconnect& screen, const ui::MonitorState& state,
                          ui::MonitorControl& control) {
  if (ended_) return;
  if (!desktop_) {
    GLFWwindow* native = window.Native();
    if (!native) return;  // a window in memory only: nothing to show outside it
    desktop_ = platform::NewDesktopPresence(native);
  }
  if (desktop_->TakeToggle()) {
    screen.ToggleAsked = true;
    window.Invalidate();
  }
  const bool connected = state.ConnectionStatus.load();
  const std::int64_t retryIn = state.RetryIn.load();
  const bool held = state.Waits.load().why == steam::RequestWait::Why::ServerSilent;
  const ui::StatusLine line = ui::ConnectionStatusLine(screen.started, connected, retryIn);
  presence::Snapshot now{.started = screen.started,
                         .connected = connected,
                         .retryInNs = retryIn,
                         .reconnectRequests = state.ReconnectRequests.load(),
                         .held = held,
                         .statusText = line.text.data(),
                         .server = {},
                         .inFront = desktop_->InFront()};
  // The name is looked up only at the turns whose notifications say it.
  if ((wasConnected_ && !connected) || (held && !wasHeld_)) now.server = serverName(control);
  wasConnected_ = connected;
  wasHeld_ = held;
  presence::Look look = presence::LookOf(now);
  desktop_->Show(look.tooltip, markOf(look.mark), screen.started);
  for (const std::string& text : notices_.Next(now)) desktop_->Notify(text, notices_.Offered());
  // "Stop reconnecting" chosen on a notification of the loss that still lasts: what Stop does.
  if (notices_.Lasts(desktop_->TakeStopAsked())) {
    control.Stop();
    screen.started = false;
    window.Invalidate();
  }
}

}  // namespace app
