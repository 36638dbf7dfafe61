#include "platform/win32_util.h"
// After the Windows headers, which GLFW's native header needs.
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "platform/fatal_message.h"

namespace platform {

const char CaptureAdvice[] = "Install Npcap from https://npcap.com, or start the program as administrator.";

bool ShowFatalMessage(GLFWwindow* owner, const std::string& caption, const std::string& text) {
  HWND window = owner ? glfwGetWin32Window(owner) : nullptr;
  // Without a window to own it, the box is modal to the whole task and comes to the front.
  UINT style = MB_OK | MB_ICONERROR | (window ? MB_APPLMODAL : MB_TASKMODAL | MB_SETFOREGROUND);
  MessageBoxW(window, win32::Widen(text).c_str(), win32::Widen(caption).c_str(), style);
  return true;
}

}  // namespace platform
