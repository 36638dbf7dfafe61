#pragma once
// What background tasks know of the window: they may ask it for a new frame from any thread.
namespace base {

class Redrawable {
 public:
  virtual ~Redrawable() = default;
  // Never blocks; requests made while one is pending merge into it.
  virtual void Invalidate() = 0;
  // Asks the user to look at the window while it is not in front (a flashing task bar button,
  // an urgency hint); the request ends when the window comes to the front. Never blocks.
  virtual void RequestAttention() {}
};

}  // namespace base
