#pragma once
// The program's window on the screen: GLFW's native window, its events, and ImGui's lists drawn
// with OpenGL 3, or OpenGL 2 where the system has no OpenGL 3.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/window.h"

struct GLFWwindow;
struct ImDrawData;

namespace ui {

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

class GlfwHost final : public Host {
 public:
  // Returns at once; the native window is made when the first event is taken, and a failure to
  // make it is reported as the close event's error.
  GlfwHost(std::string title, int widthDp, int heightDp);
  ~GlfwHost() override;

  void RequestAttention() override;
  bool ShowStopMessage(const std::string& caption, const std::string& text) override;
  float StartScale() override { return startScale_; }
  GLFWwindow* Native() override { return opened_ ? native_ : nullptr; }
  Event NextEvent() override;
  void NewFrame(const FrameEvent& e) override;
  void Present() override;
  void Rescaled(float old) override;

 private:
  void wake() override;
  base::Status open();
  void applyOptions();
  void owe(int frames);
  static void onInput(GLFWwindow* w);

  std::string title_;
  int widthDp_;
  int heightDp_;
  float startScale_ = 1;
  std::optional<base::Error> initErr_;
  std::atomic<bool> glfwReady_{false};
  std::atomic<bool> attention_{false};  // asked for by any thread, acted on by the window task
  GLFWwindow* native_ = nullptr;
  bool opened_ = false;
  std::optional<base::Error> openErr_;
  std::optional<base::Error> frameErr_;
  const Renderer* renderer_ = nullptr;
  bool fontPixelsFreed_ = false;
  int framesOwed_ = 0;  // window task only: frames after input so hover and press settle
  std::vector<WindowOption> applying_;
};

}  // namespace ui
