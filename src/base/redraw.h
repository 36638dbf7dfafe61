#pragma once
// What background tasks know of the window: they may ask it for a new frame from any thread.
namespace base {

class Redrawable {
 public:
  virtual ~Redrawable() = default;
  // Never blocks; requests made while one is pending merge into it.
  virtual void Invalidate() = 0;
};

}  // namespace base
