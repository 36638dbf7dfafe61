#include "ui/glfw_host.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "platform/fatal_message.h"
#include "platform/window_attention.h"
#include "platform/window_icon.h"

namespace ui {

namespace {

// GLFW reports errors through a callback; the latest one becomes the close event's text.
std::mutex glfwErrorMutex;
std::string glfwErrorText;
std::atomic<unsigned> glfwErrorCount{0};

void rememberGlfwError(int, const char* description) {
  std::lock_guard lock(glfwErrorMutex);
  glfwErrorText = description ? description : "unknown error";
  ++glfwErrorCount;
}

base::Error glfwError(const char* what) {
  std::lock_guard lock(glfwErrorMutex);
  return base::Error{std::string(what) + ": " + glfwErrorText};
}

// GLFW can be set up once per process; every window shares that outcome.
bool initGlfw() {
  static const bool ok = [] {
    glfwSetErrorCallback(rememberGlfwError);
    return glfwInit() == GLFW_TRUE;
  }();
  return ok;
}

// One scale for the whole process, from the system: the primary monitor's content scale.
float systemScale() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return 1;
  float x = 1, y = 1;
  glfwGetMonitorContentScale(monitor, &x, &y);
  return x > 0 ? x : 1;
}

// GL_CONTEXT_LOST (OpenGL 4.5 and KHR_robustness): not in every gl.h.
constexpr GLenum contextLost = 0x0507;

// The two ways of drawing ImGui's lists. OpenGL 3 where the system offers it; otherwise the
// fixed-function OpenGL 2 one, which needs only OpenGL 1.1 calls (Windows' own OpenGL in a
// virtual machine without 3D, some remote sessions, old drivers).
const Renderer openGl3Renderer{"OpenGL 3",
                               [] { return ImGui_ImplOpenGL3_Init(nullptr); },
                               ImGui_ImplOpenGL3_Shutdown,
                               ImGui_ImplOpenGL3_NewFrame,
                               ImGui_ImplOpenGL3_RenderDrawData,
                               ImGui_ImplOpenGL3_CreateFontsTexture,
                               ImGui_ImplOpenGL3_DestroyFontsTexture};
const Renderer openGl2Renderer{"OpenGL 2",
                               ImGui_ImplOpenGL2_Init,
                               ImGui_ImplOpenGL2_Shutdown,
                               ImGui_ImplOpenGL2_NewFrame,
                               ImGui_ImplOpenGL2_RenderDrawData,
                               ImGui_ImplOpenGL2_CreateFontsTexture,
                               ImGui_ImplOpenGL2_DestroyFontsTexture};

const char* glText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text ? reinterpret_cast<const char*>(text) : "unknown";
}

GLFWwindow* createNative(int w, int h, const char* title, bool openGl3) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  if (openGl3) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  }
  return glfwCreateWindow(w, h, title, nullptr, nullptr);
}

// The primary monitor's work area (the screen less panels and task bar), and the window's frame.
struct Room {
  int x = 0, y = 0, w = 0, h = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<Room> roomFor(GLFWwindow* window) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return std::nullopt;
  Room r;
  glfwGetMonitorWorkarea(monitor, &r.x, &r.y, &r.w, &r.h);
  if (r.w <= 0 || r.h <= 0) return std::nullopt;
  glfwGetWindowFrameSize(window, &r.left, &r.top, &r.right, &r.bottom);
  return r;
}

// A size no larger than the work area holds with the frame: at a large scale the window would
// reach past the screen's edge and hide its lower part, the stop screen's OK with it.
Size withinWorkArea(const std::optional<Room>& r, Size want) {
  if (!r) return want;
  return Size{std::min(want.w, std::max(1, r->w - r->left - r->right)),
              std::min(want.h, std::max(1, r->h - r->top - r->bottom))};
}

// Gives the window `size`, moved back inside the work area where the new size reaches past it.
void resize(GLFWwindow* window, const std::optional<Room>& r, Size size) {
  glfwSetWindowSize(window, size.w, size.h);
  if (!r) return;
  int x = 0, y = 0;
  glfwGetWindowPos(window, &x, &y);
  int toX = std::clamp(x, r->x + r->left, std::max(r->x + r->left, r->x + r->w - r->right - size.w));
  int toY = std::clamp(y, r->y + r->top, std::max(r->y + r->top, r->y + r->h - r->bottom - size.h));
  if (toX != x || toY != y) glfwSetWindowPos(window, toX, toY);
}

}  // namespace

GlfwHost::GlfwHost(std::string title, int widthDp, int heightDp)
    : title_(std::move(title)), widthDp_(widthDp), heightDp_(heightDp) {
  if (initGlfw()) {
    glfwReady_ = true;
    startScale_ = systemScale();
  } else {
    initErr_ = glfwError("starting the window system");
  }
}

GlfwHost::~GlfwHost() {
  if (opened_) {
    renderer_->shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  if (native_) glfwDestroyWindow(native_);
}

void GlfwHost::wake() {
  if (glfwReady_) glfwPostEmptyEvent();
}

bool GlfwHost::ShowStopMessage(const std::string& caption, const std::string& text) {
  return platform::ShowFatalMessage(native_, caption, text);
}

void GlfwHost::RequestAttention() {
  attention_.store(true);
  wake();
}

void GlfwHost::owe(int frames) {
  framesOwed_ = std::max(framesOwed_, frames);
}

// Input changes what ImGui shows over the next frames: the press, then the release that makes
// the click, then the frame that acts on it. Hover and press need those frames to settle.
void GlfwHost::onInput(GLFWwindow* w) {
  static_cast<GlfwHost*>(glfwGetWindowUserPointer(w))->owe(3);
}

base::Status GlfwHost::open() {
  if (initErr_) return std::unexpected(*initErr_);
  float scale = window_->Scale();
  int w = static_cast<int>(std::lround(widthDp_ * scale));
  int h = static_cast<int>(std::lround(heightDp_ * scale));
  // OpenGL 3 first; where none can be made, a compatibility context of whatever version there is.
  native_ = createNative(w, h, title_.c_str(), true);
  if (!native_) native_ = createNative(w, h, title_.c_str(), false);
  if (!native_) return std::unexpected(glfwError("creating the window"));
  glfwSetWindowUserPointer(native_, this);
  glfwMakeContextCurrent(native_);
  if (base::Status icon = platform::SetWindowIcon(native_); !icon) LOG_TEXT(icon.error().text);
  // Frames come only on events, so there is no pace to keep; never wait for a vertical blank.
  glfwSwapInterval(0);

  // Installed before ImGui's, which call on to these.
  glfwSetCursorEnterCallback(native_, [](GLFWwindow* w, int) { onInput(w); });
  glfwSetMouseButtonCallback(native_, [](GLFWwindow* w, int, int, int) { onInput(w); });
  glfwSetScrollCallback(native_, [](GLFWwindow* w, double, double) { onInput(w); });
  glfwSetKeyCallback(native_, [](GLFWwindow* w, int, int, int, int) { onInput(w); });
  glfwSetCharCallback(native_, [](GLFWwindow* w, unsigned) { onInput(w); });
  glfwSetWindowFocusCallback(native_, [](GLFWwindow* w, int focused) {
    if (focused) platform::EndWindowAttention(w);
    onInput(w);
  });
  glfwSetCursorPosCallback(native_, [](GLFWwindow* w, double, double) { onInput(w); });
  glfwSetFramebufferSizeCallback(native_, [](GLFWwindow* w, int, int) { onInput(w); });
  glfwSetWindowSizeCallback(native_, [](GLFWwindow* w, int, int) { onInput(w); });
  glfwSetWindowRefreshCallback(native_, [](GLFWwindow* w) { onInput(w); });
  glfwSetWindowIconifyCallback(native_, [](GLFWwindow* w, int) { onInput(w); });
  glfwSetWindowMaximizeCallback(native_, [](GLFWwindow* w, int) { onInput(w); });
  // The window moved to a monitor of another scale (where the system tells; Windows does not
  // for a program that takes the system's one scale).
  glfwSetWindowContentScaleCallback(native_, [](GLFWwindow* w, float x, float) {
    static_cast<GlfwHost*>(glfwGetWindowUserPointer(w))->window_->Rescale(x);
  });

  if (!ImGui_ImplGlfw_InitForOpenGL(native_, true)) return base::Fail("creating the window: no input backend");
  int major = glfwGetWindowAttrib(native_, GLFW_CONTEXT_VERSION_MAJOR);
  renderer_ = major >= 3 && openGl3Renderer.init() ? &openGl3Renderer : &openGl2Renderer;
  if (renderer_ == &openGl2Renderer && !renderer_->init()) return base::Fail("creating the window: no OpenGL renderer");
  // Once, for support: which renderer draws, and on what.
  LOGF("Window renderer: %s; OpenGL version: %s; OpenGL renderer: %s", renderer_->name, glText(GL_VERSION),
       glText(GL_RENDERER));
  opened_ = true;
  return {};
}

void GlfwHost::Rescaled(float old) {
  if (opened_) {
    renderer_->destroyFonts();
    renderer_->createFonts();
    fontPixelsFreed_ = false;
  }
  if (!native_) return;
  // The layout keeps its size in dp, so the window's pixels follow the scale.
  float scale = window_->Scale();
  auto follow = [&](int px) { return static_cast<int>(std::lround(px / old * scale)); };
  int w = 0, h = 0;
  glfwGetWindowSize(native_, &w, &h);
  std::optional<Room> room = roomFor(native_);
  resize(native_, room, withinWorkArea(room, Size{follow(w), follow(h)}));
}

void GlfwHost::applyOptions() {
  takeOptions(applying_);
  for (const WindowOption& o : applying_) {
    if (o.kind == WindowOption::Kind::Windowed) {
      if (glfwGetWindowMonitor(native_)) {
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetWindowPos(native_, &x, &y);
        glfwGetWindowSize(native_, &w, &h);
        glfwSetWindowMonitor(native_, nullptr, x, y, w, h, 0);
      }
      if (glfwGetWindowAttrib(native_, GLFW_MAXIMIZED) || glfwGetWindowAttrib(native_, GLFW_ICONIFIED))
        glfwRestoreWindow(native_);
    } else if (o.kind == WindowOption::Kind::Title) {
      glfwSetWindowTitle(native_, o.title);
    } else {
      Size want{static_cast<int>(std::lround(o.wDp * window_->Scale())),
                static_cast<int>(std::lround(o.hDp * window_->Scale()))};
      Size have;
      glfwGetWindowSize(native_, &have.w, &have.h);
      // The Updater asks on every frame; asking for the size the window has would only echo.
      if (want == have) continue;
      std::optional<Room> room = roomFor(native_);
      want = withinWorkArea(room, want);
      if (want != have) resize(native_, room, want);
    }
  }
}

Event GlfwHost::NextEvent() {
  if (!opened_) {
    // A window that failed once stays failed: every later event is the same close.
    if (!openErr_) {
      if (base::Status opened = open(); !opened) openErr_ = opened.error();
    }
    if (openErr_) return Event{Event::Kind::Close, {}, openErr_};
  }
  if (frameErr_) return Event{Event::Kind::Close, {}, frameErr_};
  for (bool waited = false;; waited = true) {
    applyOptions();
    // A window in front needs no call for attention, and one made now would outlast the look.
    if (attention_.exchange(false) && !glfwGetWindowAttrib(native_, GLFW_FOCUSED))
      platform::RequestWindowAttention(native_);
    if (glfwWindowShouldClose(native_)) return Event{Event::Kind::Close, {}, {}};
    bool redraw = takeRedraw();
    if (redraw || framesOwed_ > 0) {
      framesOwed_ = std::max(0, framesOwed_ - 1);
      float scale = window_->Scale();
      FrameEvent e{glfwGetTime(), Metric{scale, scale}, {}};
      glfwGetFramebufferSize(native_, &e.size.w, &e.size.h);
      return Event{Event::Kind::Frame, e, {}};
    }
    if (waited) return Event{};  // woken with nothing to draw: an empty event
    glfwWaitEvents();
  }
}

void GlfwHost::NewFrame(const FrameEvent&) {
  renderer_->newFrame();
  ImGui_ImplGlfw_NewFrame();
}

void GlfwHost::Present() {
  unsigned errorsBefore = glfwErrorCount.load();
  int w = 0, h = 0;
  glfwGetFramebufferSize(native_, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  renderer_->render(ImGui::GetDrawData());
  glfwSwapBuffers(native_);
  // A frame that could not be drawn ends the window: the next event is a close with the error.
  for (GLenum e = glGetError(), n = 0; e != GL_NO_ERROR && n < 16; e = glGetError(), ++n) {
    if (e == contextLost) frameErr_ = base::Error{"drawing a frame: the OpenGL context was lost"};
    if (e == GL_OUT_OF_MEMORY) frameErr_ = base::Error{"drawing a frame: OpenGL is out of memory"};
  }
  if (!frameErr_ && glfwErrorCount.load() != errorsBefore) frameErr_ = glfwError("drawing a frame");
  // The glyphs now live in a texture on the GPU; the atlas keeps its layout, not its pixels nor
  // its copies of the font file (a new scale rasterises from the executable's bytes again).
  if (!fontPixelsFreed_) {
    window_->Fonts().Atlas()->ClearTexData();
    window_->Fonts().Atlas()->ClearInputData();
    fontPixelsFreed_ = true;
    // The renderer's shaders are built: the driver may drop its compiler (Mesa's GLSL built-ins
    // take megabytes) and loads it again should another shader come. Asked only where the
    // extension is named: some Windows drivers hand out junk addresses for functions they lack.
    auto release = reinterpret_cast<void (*)()>(glfwGetProcAddress("glReleaseShaderCompiler"));
    if (release && glfwExtensionSupported("GL_ARB_ES2_compatibility")) release();
  }
}

}  // namespace ui
