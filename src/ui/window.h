#pragma once
// The main window: a thin layer over GLFW, OpenGL 3 and Dear ImGui. Frames are event-driven:
// one is laid out only for a window event or a redraw request, never in a continuous loop.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/redraw.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImFont;
struct ImFontAtlas;
struct ImDrawData;

namespace ui {

// Screen pixels.
struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

// Converts device-independent (dp) and scaled text (sp) pixels to screen pixels.
struct Metric {
  float pxPerDp = 1;
  float pxPerSp = 1;
  int Dp(float v) const { return static_cast<int>(std::lround(v * pxPerDp)); }
  int Sp(float v) const { return static_cast<int>(std::lround(v * pxPerSp)); }
};

// One window option request; sizes in dp, turned into pixels with the window's one scale.
struct WindowOption {
  enum class Kind { Size, Windowed } kind;
  float wDp = 0;
  float hDp = 0;
};
inline WindowOption Windowed() { return {WindowOption::Kind::Windowed}; }
inline WindowOption SizeDp(float w, float h) { return {WindowOption::Kind::Size, w, h}; }

// The fonts of the process, rasterised once at the text sizes the screens use.
class FontCollection {
 public:
  explicit FontCollection(float scale);
  ~FontCollection();
  // Rasterises the faces anew for another scale; the collection stays the same object.
  void Rasterise(float scale);
  ImFontAtlas* Atlas() { return atlas_.get(); }
  // The face rasterised at `sp`; the nearest size held when that one was not built.
  ImFont* Face(float sp) const;

 private:
  std::unique_ptr<ImFontAtlas> atlas_;
  std::vector<std::pair<float, ImFont*>> faces_;
};

struct FrameEvent {
  double now = 0;  // seconds on the window's clock
  Metric metric;
  Size size;
};

struct Event {
  enum class Kind { Frame, Close, Other } kind = Kind::Other;
  FrameEvent frame;
  std::optional<base::Error> err;  // close events only: why the window failed
};

class Window;

// One way of drawing ImGui's lists with OpenGL (a table of the backend's calls).
struct Renderer {
  const char* name;
  bool (*init)();
  void (*shutdown)();
  void (*newFrame)();
  void (*render)(ImDrawData*);
  bool (*createFonts)();
  void (*destroyFonts)();
};

// What a screen's Layout gets for one frame: the whole window area as constraints.
struct Context {
  Window* window = nullptr;
  Metric metric;
  Size constraints;
  double now = 0;
  int Dp(float v) const { return metric.Dp(v); }
  int Sp(float v) const { return metric.Sp(v); }
};

class Window : public base::Redrawable {
 public:
  // Returns at once; the native window is made when the first event is taken, and a failure
  // to make it is reported as the close event's error.
  Window(std::string title, int widthDp, int heightDp);
  // No native window: frames are laid out in memory only (tests and measurements).
  static std::unique_ptr<Window> Offscreen(Size size, float scale);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Any thread; never blocks; merges with a pending request.
  void Invalidate() override;
  // Any thread. Options not yet applied stay first, these follow; applied on the window's thread.
  void Option(std::initializer_list<WindowOption> options);
  // Options requested and not yet applied (for tests).
  std::vector<WindowOption> PendingOptions();

  // Window task only. Blocks until the next event.
  Event NextEvent();
  // Window task only: starts laying out a frame, then draws and shows it.
  Context BeginFrame(const FrameEvent& e);
  void Submit();

  // The window task's handler for a change of the display's scale: the fonts are rasterised for
  // it and the window keeps its size in dp. Called by the toolkit (and directly by tests).
  void Rescale(float scale);

  float Scale() const { return scale_; }
  FontCollection& Fonts() { return *fonts_; }

 private:
  struct OffscreenTag {};
  Window(OffscreenTag, Size size, float scale);
  void initToolkit();
  base::Status open();
  void applyOptions();
  void owe(int frames);
  static void onInput(GLFWwindow* w);

  std::string title_;
  int widthDp_;
  int heightDp_;
  bool offscreen_ = false;
  Size offscreenSize_;
  float scale_ = 1;
  std::optional<base::Error> initErr_;
  std::atomic<bool> glfwReady_{false};
  GLFWwindow* native_ = nullptr;
  bool opened_ = false;
  std::optional<base::Error> openErr_;
  std::optional<base::Error> frameErr_;
  const Renderer* renderer_ = nullptr;
  bool fontPixelsFreed_ = false;
  std::unique_ptr<FontCollection> fonts_;
  ImGuiContext* imgui_ = nullptr;

  std::atomic<bool> redraw_{true};  // the first frame is owed from the start
  int framesOwed_ = 0;              // window task only: frames after input so hover and press settle

  std::mutex optionsMutex_;
  std::vector<WindowOption> pending_;
  std::vector<WindowOption> applying_;
};

}  // namespace ui
