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

namespace cmd {

class PresenceHook {
 public:
  PresenceHook();
  ~PresenceHook();  // the icon goes, the notification thread is joined
  // Window task, after every event once the main screen shows: the icon and the notifications
  // follow the screen, and Start or Stop chosen in the icon's menu reaches it.
  void Follow(ui::Window& window, ui::AutoReconnect& screen);

 private:
  std::unique_ptr<platform::DesktopPresence> desktop_;
  presence::Notices notices_;
  bool wasConnected_ = false;
};

}  // namespace cmd
