// The smallest OpenGL program on Windows: one 600 x 400 window that clears and draws a triangle
// on every paint. The memory benchmark sets the program's private memory beside this one's,
// measured the same way, so that what the system's OpenGL and window code cost is not counted
// as the program's.
#include <windows.h>

#include <GL/gl.h>

namespace {

void draw(HDC dc) {
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBegin(GL_TRIANGLES);
  glColor3f(0.25f, 0.32f, 0.71f);
  glVertex2f(-0.5f, -0.5f);
  glVertex2f(0.5f, -0.5f);
  glVertex2f(0, 0.5f);
  glEnd();
  SwapBuffers(dc);
}

LRESULT CALLBACK onMessage(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(w, &ps);
      draw(GetDC(w));
      EndPaint(w, &ps);
      return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(w, message, wp, lp);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  WNDCLASSW c{};
  c.style = CS_OWNDC;
  c.lpfnWndProc = onMessage;
  c.hInstance = instance;
  c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  c.lpszClassName = L"GlBaseline";
  RegisterClassW(&c);
  // A client area of 600 x 400, as the program's main screen.
  RECT r{0, 0, 600, 400};
  AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  HWND w = CreateWindowW(L"GlBaseline", L"GL baseline", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, nullptr);
  if (!w) return 1;
  HDC dc = GetDC(w);
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  if (!SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd)) return 1;
  HGLRC gl = wglCreateContext(dc);
  if (!gl || !wglMakeCurrent(dc, gl)) return 1;
  ShowWindow(w, show);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(gl);
  return 0;
}
