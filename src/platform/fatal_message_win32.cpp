#include "platform/win32_util.h"
// After the Windows headers, which GLFW's native header needs.
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "platform/fatal_message.h"

namespace platform {
namespace {

// The box breaks lines only between words, so a run of text wider than the screen (1000 letters
// from a server, say) made the box wider than the screen too, its text off both edges. Such runs
// are broken after every 60 characters, never inside a surrogate pair.
std::wstring breakLongRuns(const std::wstring& text) {
  constexpr std::size_t longest = 60;
  std::wstring out;
  out.reserve(text.size() + text.size() / longest);
  std::size_t run = 0;  // characters since the last blank
  for (wchar_t c : text) {
    const bool blank = c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
    const bool lowSurrogate = c >= 0xdc00 && c <= 0xdfff;
    if (!blank && !lowSurrogate && run >= longest) {
      out.push_back(L'\n');
      run = 0;
    }
    out.push_back(c);
    run = blank ? 0 : run + 1;
  }
  return out;
}

}  // namespace

const char CaptureAdvice[] = "Install Npcap from https://npcap.com, or start the program as administrator.";

bool ShowFatalMessage(GLFWwindow* owner, const std::string& caption, const std::string& text) {
  HWND window = owner ? glfwGetWin32Window(owner) : nullptr;
  // Without a window to own it, the box is modal to the whole task and comes to the front.
  UINT style = MB_OK | MB_ICONERROR | (window ? MB_APPLMODAL : MB_TASKMODAL | MB_SETFOREGROUND);
  MessageBoxW(window, breakLongRuns(win32::Widen(text)).c_str(), win32::Widen(caption).c_str(), style);
  return true;
}

}  // namespace platform
