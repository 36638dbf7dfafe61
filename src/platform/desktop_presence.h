#pragma once
// The program's presence outside its window. Windows: an icon in the notification area (the
// status as tooltip and mark, a menu, the window hidden to it when minimised) and balloons
// through it. Linux: notifications through the desktop's notification service; no icon.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace platform {

enum class PresenceMark { Grey, Green, Red };

class DesktopPresence {
 public:
  virtual ~DesktopPresence() = default;  // the icon goes with it
  // Window task only. The status as the window shows it; `started` names the menu's first
  // item (Stop or Start). Cheap when nothing changed.
  virtual void Show(std::string_view tooltip, PresenceMark mark, bool started) = 0;
  // Window task only; never waits for the system. A `stopKey` other than 0 offers "Stop
  // reconnecting" (Linux: the notification's action; Windows: a click on any balloon brings the
  // window to the front, where Stop is).
  virtual void Notify(const std::string& text, std::uint32_t stopKey = 0) = 0;
  // Window task only: the key of the notification whose "Stop reconnecting" was chosen since the
  // last call, else 0. The window is woken for it.
  virtual std::uint32_t TakeStopAsked() = 0;
  // Window task only: Start or Stop was chosen in the icon's menu since the last call.
  virtual bool TakeToggle() = 0;
  // Window task only: the program's window has the focus.
  virtual bool InFront() = 0;
};

// Window task only, once the window exists; `window` outlives the result.
std::unique_ptr<DesktopPresence> NewDesktopPresence(GLFWwindow* window);

}  // namespace platform
