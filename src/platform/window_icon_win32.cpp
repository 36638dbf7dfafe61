#include "platform/window_icon.h"

#include <windows.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "platform/win32_util.h"

namespace platform {

base::Status SetWindowIcon(GLFWwindow* window) {
  // Each size the shell asks for, scaled by the system from our one 255 x 255 picture. The
  // icons live as long as the window, which is the whole process.
  auto load = [](int w, int h) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"APP", IMAGE_ICON, GetSystemMetrics(w),
                                         GetSystemMetrics(h), LR_DEFAULTCOLOR));
  };
  HICON big = load(SM_CXICON, SM_CYICON);
  HICON small = big ? load(SM_CXSMICON, SM_CYSMICON) : nullptr;
  if (!big || !small) return base::Fail("loading the window icon: " + win32::ErrorText(GetLastError()));
  HWND hwnd = glfwGetWin32Window(window);
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  return {};
}

}  // namespace platform
