#include "platform/window_attention.h"

#include <windows.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace platform {

void RequestWindowAttention(GLFWwindow* window) {
  FLASHWINFO flash{sizeof flash, glfwGetWin32Window(window), FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  FlashWindowEx(&flash);
}

// FLASHW_TIMERNOFG ends the flashing when the window comes to the front.
void EndWindowAttention(GLFWwindow*) {}

}  // namespace platform
