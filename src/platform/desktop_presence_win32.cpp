#include <windows.h>
//
#include <shellapi.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/desktop_presence.h"
#include "platform/win32_util.h"

namespace platform {

namespace {

constexpr UINT iconMessage = WM_APP + 1;
constexpr UINT iconId = 1;
enum : UINT { chooseToggle = 1, chooseShow, chooseQuit };

// The program's icon at the notification area's size with a disc of `colour` in its lower right
// corner, ringed in white so that it shows on any picture and any task bar.
HICON markedIcon(COLORREF colour) {
  const int size = GetSystemMetrics(SM_CXSMICON);
  HICON program =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"APP", IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!program) return nullptr;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(size) * size, 0);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  ICONINFO info{};
  HDC screen = GetDC(nullptr);
  if (GetIconInfo(program, &info)) {
    GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(size), px.data(), &bi, DIB_RGB_COLORS);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
  DestroyIcon(program);
  bool anyAlpha = false;
  for (std::uint32_t p : px) anyAlpha = anyAlpha || (p >> 24) != 0;
  if (!anyAlpha)
    for (std::uint32_t& p : px) p |= 0xFF000000u;
  const double r = size * 0.25, cx = size - r - 0.5, cy = size - r - 0.5;
  const std::uint32_t fill = 0xFF000000u | (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d2 = dx * dx + dy * dy;
      if (d2 <= r * r) px[static_cast<std::size_t>(y) * size + x] = d2 <= (r - 1.2) * (r - 1.2) ? fill : 0xFFFFFFFFu;
    }
  }
  void* bits = nullptr;
  HBITMAP colourBitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colourBitmap) return nullptr;
  std::memcpy(bits, px.data(), px.size() * sizeof px[0]);
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2) * size, 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO marked{TRUE, 0, 0, mask, colourBitmap};
  HICON icon = mask ? CreateIconIndirect(&marked) : nullptr;
  DeleteObject(colourBitmap);
  if (mask) DeleteObject(mask);
  return icon;
}

class TrayPresence final : public DesktopPresence {
 public:
  explicit TrayPresence(GLFWwindow* window) : window_(window), main_(glfwGetWin32Window(window)) {
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZorvDesktopPresence";
    RegisterClassExW(&wc);
    // A top-level window that is never shown: a message-only one would not get the shell's
    // TaskbarCreated broadcast.
    owner_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!owner_) {
      LOG_TEXT("The notification-area icon could not be made: " + win32::ErrorText(GetLastError()));
      return;
    }
    SetWindowLongPtrW(owner_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The process runs elevated; the shell does not. Without these the shell's messages are
    // filtered out (Explorer restarting, clicks on the icon).
    ChangeWindowMessageFilterEx(owner_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(owner_, iconMessage, MSGFLT_ALLOW, nullptr);
    icons_[0] = markedIcon(RGB(150, 150, 150));
    icons_[1] = markedIcon(RGB(0, 200, 0));
    icons_[2] = markedIcon(RGB(200, 0, 0));
    add();
  }

  // Every end of the program comes through here, a failure's too, so no ghost icon stays in
  // the notification area.
  ~TrayPresence() override {
    if (owner_) {
      NOTIFYICONDATAW nid = data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      DestroyWindow(owner_);
    }
    for (HICON icon : icons_)
      if (icon) DestroyIcon(icon);
  }

  void Show(std::string_view tooltip, PresenceMark mark, bool started) override {
    started_ = started;
    if (tooltip != tooltip_ || mark != mark_) {
      tooltip_ = tooltip;
      mark_ = mark;
      NOTIFYICONDATAW nid = data(NIF_TIP | NIF_ICON | NIF_SHOWTIP);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    // Minimised, the window lives in the icon alone: no task bar button.
    if (added_ && IsIconic(main_) && IsWindowVisible(main_)) ShowWindow(main_, SW_HIDE);
  }

  void Notify(const std::string& text, std::uint32_t) override {
    if (!added_) return;
    NOTIFYICONDATAW nid = data(NIF_INFO);
    std::wcsncpy(nid.szInfoTitle, L"ZORV Desktop", std::size(nid.szInfoTitle) - 1);
    std::wstring wide = win32::Widen(text);
    std::wcsncpy(nid.szInfo, wide.c_str(), std::size(nid.szInfo) - 1);
    // Focus assist and Do not disturb hold it back, during a full-screen game among others.
    nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  bool TakeToggle() override { return std::exchange(toggle_, false); }

  // A balloon carries no action: a click on it brings the window, and its Stop, to the front.
  std::uint32_t TakeStopAsked() override { return 0; }

  bool InFront() override { return glfwGetWindowAttrib(window_, GLFW_FOCUSED); }

 private:
  NOTIFYICONDATAW data(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = iconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = iconMessage;
    nid.hIcon = icons_[static_cast<int>(mark_)];
    std::wstring tip = win32::Widen(tooltip_);
    std::wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
    return nid;
  }

  void add() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void bringToFront() {
    if (!IsWindowVisible(main_) || IsIconic(main_)) ShowWindow(main_, SW_RESTORE);
    SetForegroundWindow(main_);
  }

  void menu() {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, chooseToggle, started_ ? L"Stop" : L"Start");
    AppendMenuW(m, MF_STRING, chooseShow, L"Show");
    AppendMenuW(m, MF_STRING, chooseQuit, L"Quit");
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front first.
    SetForegroundWindow(owner_);
    UINT chosen = TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(m);
    switch (chosen) {
      case chooseToggle: toggle_ = true; break;
      case chooseShow: bringToFront(); break;
      case chooseQuit: glfwSetWindowShouldClose(window_, GLFW_TRUE); break;
      default: return;
    }
    glfwPostEmptyEvent();
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TrayPresence*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == iconMessage) {
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case NIN_BALLOONUSERCLICK: self->bringToFront(); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: self->menu(); break;
        default: break;
      }
      return 0;
    }
    // Explorer started again: its notification area has forgotten the icon.
    if (self && msg == self->taskbarCreated_) {
      self->add();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  GLFWwindow* window_;
  HWND main_;
  HWND owner_ = nullptr;
  UINT taskbarCreated_ = 0;
  HICON icons_[3] = {};
  bool added_ = false;
  bool started_ = false;
  bool toggle_ = false;
  std::string tooltip_;
  PresenceMark mark_ = PresenceMark::Grey;
};

}  // namespace

std::unique_ptr<DesktopPresence> NewDesktopPresence(GLFWwindow* window) {
  return std::make_unique<TrayPresence>(window);
}

}  // namespace platform
