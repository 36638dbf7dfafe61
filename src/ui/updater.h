#pragma once
// The Updater screen: the first screen of every start, showing the update phase's progress.
#include <atomic>
#include <cstdint>

#include "ui/widgets.h"
#include "ui/window.h"
#include "update/update.h"

namespace ui {

struct Updater {
  Window* window;
  Theme theme;
  bool initialized = false;  // the background task has been started
  std::atomic<bool> Done{false};
  std::atomic<std::int64_t> UpdateState{static_cast<std::int64_t>(update::State::Checking)};

  Size Layout(Context& gtx);

 private:
  void startBackgroundTask();
};

Updater NewUpdater(Window& window);

// The label's text for a progress step; empty for a value that is no step.
const char* UpdateStateText(std::int64_t state);

}  // namespace ui
