/*
 * Drives a window that has no native one. Each pending redraw becomes one frame at the stored size
 * and the window's scale. The first call always yields a frame, and with no redraw pending the run
 * ends in a close that carries no error.
 */
#include "ui/offscreen_host.h"

#include <imgui.h>

#include <cmath>

namespace ui {

Event OffscreenHost::NextEvent() {
  if (!takeRedraw()) return Event{Event::Kind::Close, {}, {}};
  float scale = window_->Scale();
  return Event{Event::Kind::Frame, FrameEvent{ImGui::GetTime(), Metric{scale, scale}, size_}, {}};
}

void OffscreenHost::NewFrame(const FrameEvent& e) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(e.size.w), float(e.size.h));
  io.DeltaTime = 1.0f / 60;
}

void OffscreenHost::Rescaled(float old) {
  // The layout keeps its size in dp, so the window's pixels follow the scale.
  float scale = window_->Scale();
  // Example: 800 px at an old scale of 1 and a new scale of 1.5 gives 1200 px.
  auto follow = [&](int px) { return static_cast<int>(std::lround(px / old * scale)); };
  size_ = Size{follow(size_.w), follow(size_.h)};
}

std::unique_ptr<Window> OffscreenWindow(Size size, float scale) {
  return std::make_unique<Window>(std::make_unique<OffscreenHost>(size, scale));
}

}  // namespace ui
