#include "platform/window_attention.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's native access (glfw3native.h, which would also want the Xrandr headers for them).
extern "C" Display* glfwGetX11Display();
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace platform {

namespace {

void setUrgency(GLFWwindow* window, bool urgent) {
  Display* display = glfwGetX11Display();
  ::Window native = display ? glfwGetX11Window(window) : 0;
  if (!native) return;
  // The other hints (input, initial state) are GLFW's and stay as they are.
  XWMHints* hints = XGetWMHints(display, native);
  XWMHints none{};
  XWMHints& h = hints ? *hints : none;
  if (urgent != ((h.flags & XUrgencyHint) != 0)) {
    h.flags = urgent ? h.flags | XUrgencyHint : h.flags & ~XUrgencyHint;
    XSetWMHints(display, native, &h);
    XFlush(display);
  }
  if (hints) XFree(hints);
}

}  // namespace

void RequestWindowAttention(GLFWwindow* window) {
  setUrgency(window, true);
}

void EndWindowAttention(GLFWwindow* window) {
  setUrgency(window, false);
}

}  // namespace platform
