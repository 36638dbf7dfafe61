#include "platform/desktop_presence.h"

#include <GLFW/glfw3.h>

#include "platform/notification_bus.h"

namespace platform {

namespace {

// No tray icon here: the status stays in the window; notifications go to the desktop's service.
class BusPresence final : public DesktopPresence {
 public:
  explicit BusPresence(GLFWwindow* window) : window_(window) {}
  void Show(std::string_view, PresenceMark, bool) override {}
  void Notify(const std::string& text, std::uint32_t stopKey) override { bus_.Show(text, stopKey); }
  bool TakeToggle() override { return false; }
  std::uint32_t TakeStopAsked() override { return bus_.TakeStopAsked(); }
  bool InFront() override { return window_ && glfwGetWindowAttrib(window_, GLFW_FOCUSED); }

 private:
  GLFWwindow* window_;
  NotificationBus bus_{[] { glfwPostEmptyEvent(); }};
};

}  // namespace

std::unique_ptr<DesktopPresence> NewDesktopPresence(GLFWwindow* window) {
  return std::make_unique<BusPresence>(window);
}

}  // namespace platform
