#pragma once
// The main screen's status outside the window: the notification-area icon and the notifications
// (presence/ decides, platform/ shows).
#include <memory>

#include "presence/presence.h"
#include "ui/auto_reconnect.h"
#include "ui/window.h"

namespace platform {
class DesktopPresence;
}

namespace app {

class PresenceHook {
 public:
  PresenceHook();
  ~PresenceHook();
  // Window task: the icon goes and the notification thread is joined; nothing shows after.
  void End();
  // Window task, after every event once the main screen shows: the icon and the notifications
  // follow the screen and the runs' state, and Start or Stop chosen in the icon's menu, or "Stop
  // reconnecting" on a notification, reaches the screen.
  void Follow(ui::Window& window, ui::AutoReconnect& screen, const ui::MonitorState& state,
              ui::MonitorControl& control);

 private:
  std::unique_ptr<platform::DesktopPresence> desktop_;
  presence::Notices notices_;
  bool wasConnected_ = false;
  bool wasHeld_ = false;
  bool ended_ = false;
};

}  // namespace app
