#pragma once
// The Updater screen: the first screen of every start, showing the update phase's progress.
// It only draws: the update phase runs elsewhere and publishes its progress here.
#include <atomic>
#include <cstdint>
#include <functional>

#include "ui/widgets.h"
#include "ui/window.h"
#include "update/update.h"

namespace ui {

// The update phase as its owner publishes it; each field is read and written as one atomic value.
struct UpdatePhase {
  std::atomic<bool> Done{false};  // the phase and the driver step are over; stays true
  std::atomic<std::int64_t> UpdateState{static_cast<std::int64_t>(update::State::Checking)};
};

struct Updater {
  Window* window;
  Theme theme;
  const UpdatePhase* phase;
  std::function<void()> start;  // asks the owner to begin the update phase
  bool initialized = false;     // `start` has been called

  Size Layout(Context& gtx);
};

// `start` is called once, on the first frame.
Updater NewUpdater(Window& window, const UpdatePhase& phase, std::function<void()> start);

// The label's text for a progress step; empty for a value that is no step.
const char* UpdateStateText(std::int64_t state);

}  // namespace ui
