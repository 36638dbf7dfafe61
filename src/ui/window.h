#pragma once
// The main window: a thin layer over Dear ImGui, hosted by one of two backends like ImGui's own:
// GLFW with OpenGL on the screen (ui/glfw_host.h), or memory alone (ui/offscreen_host.h). Frames
// are event-driven: one is laid out only for a window event or a redraw request, never in a
// continuous loop.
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
  enum class Kind { Size, Windowed, Title } kind;
  float wDp = 0;
  float hDp = 0;
  const char* title = nullptr;  // Title: a text that lives as long as the program
};
inline WindowOption Windowed() {
  return {WindowOption::Kind::Windowed};
}
inline WindowOption SizeDp(float w, float h) {
  return {WindowOption::Kind::Size, w, h};
}
inline WindowOption Title(const char* title) {
  return {WindowOption::Kind::Title, 0, 0, title};
}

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

// What a screen's Layout gets for one frame: the whole window area as constraints.
struct Context {
  Window* window = nullptr;
  Metric metric;
  Size constraints;
  double now = 0;
  int Dp(float v) const { return metric.Dp(v); }
  int Sp(float v) const { return metric.Sp(v); }
};

// What differs between the two ways of hosting a window. The requests that any thread may make
// (redraw, options) are kept here; a host takes them on the window task.
class Host {
 public:
  virtual ~Host() = default;

  // Any thread; never blocks; merges with a pending request.
  void Invalidate();
  // Any thread. Options not yet applied stay first, these follow.
  void Option(std::initializer_list<WindowOption> options);
  std::vector<WindowOption> PendingOptions();
  // Any thread; never blocks (base::Redrawable::RequestAttention).
  virtual void RequestAttention() {}
  // Window task: the system's own message that the program stopped, waiting for the player's
  // OK; false where the system has none (then the program says it in the window).
  virtual bool ShowStopMessage(const std::string& /*caption*/, const std::string& /*text*/) { return false; }

  // The scale the window starts with.
  virtual float StartScale() = 0;
  // The native window once it is open, for what platform/ puts beside it; none in memory.
  virtual GLFWwindow* Native() { return nullptr; }
  // Window task only, with the window's ImGui context current.
  virtual Event NextEvent() = 0;
  virtual void NewFrame(const FrameEvent& e) = 0;
  virtual void Present() = 0;
  // The window's fonts were rasterised anew for its new scale (from `old`).
  virtual void Rescaled(float old) = 0;

 protected:
  // Any thread: a window task waiting in NextEvent wakes up.
  virtual void wake() {}
  bool takeRedraw() { return redraw_.exchange(false); }
  // Swaps the pending options into `into` (emptied first), so one buffer serves every frame.
  void takeOptions(std::vector<WindowOption>& into);
  Window* window_ = nullptr;  // set by the window that owns this host

 private:
  friend class Window;
  std::atomic<bool> redraw_{true};  // the first frame is owed from the start
  std::mutex optionsMutex_;
  std::vector<WindowOption> pending_;
};

class Window : public base::Redrawable {
 public:
  // The window on the host that the program's composition root chose (ui/glfw_host.h on the
  // screen, ui/offscreen_host.h in memory).
  explicit Window(std::unique_ptr<Host> host);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Invalidate() override { host_->Invalidate(); }
  void RequestAttention() override { host_->RequestAttention(); }
  // Window task only (Host::ShowStopMessage).
  bool ShowStopMessage(const std::string& caption, const std::string& text) {
    return host_->ShowStopMessage(caption, text);
  }
  // Any thread. Options not yet applied stay first, these follow; applied on the window's thread.
  void Option(std::initializer_list<WindowOption> options) { host_->Option(options); }
  // Options requested and not yet applied (for tests).
  std::vector<WindowOption> PendingOptions() { return host_->PendingOptions(); }

  // Window task only. Blocks until the next event.
  Event NextEvent();
  // Window task only: starts laying out a frame, then draws and shows it.
  Context BeginFrame(const FrameEvent& e);
  void Submit();

  // The window task's handler for a change of the display's scale: the fonts are rasterised for
  // it and the window keeps its size in dp. Called by the host (and directly by tests).
  void Rescale(float scale);

  float Scale() const { return scale_; }
  // Window task only.
  GLFWwindow* Native() { return host_->Native(); }
  FontCollection& Fonts() { return *fonts_; }

 private:
  void makeCurrent();

  std::unique_ptr<Host> host_;
  float scale_ = 1;
  std::unique_ptr<FontCollection> fonts_;
  ImGuiContext* imgui_ = nullptr;
};

}  // namespace ui
