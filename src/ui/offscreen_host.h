#pragma once
// The window without a native one: frames are laid out in memory only, for tests and
// measurements. Its events are the frames asked for, then a close.
#include <memory>

#include "ui/window.h"

namespace ui {

class OffscreenHost final : public Host {
 public:
  OffscreenHost(Size size, float scale) : size_(size), scale_(scale) {}

  float StartScale() override { return scale_; }
  Event NextEvent() override;
  void NewFrame(const FrameEvent& e) override;
  void Present() override {}
  void Rescaled(float old) override;

 private:
  Size size_;
  float scale_;
};

// A window on this host.
std::unique_ptr<Window> OffscreenWindow(Size size, float scale);

}  // namespace ui
