#pragma once
// The Updater screen: the first screen of every start, showing the update phase's progress.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "update/update.h"
#include "update/winpcap.h"

namespace ui {

// What the Updater's task calls: the update phase (handed the Updater's executable path) and the
// capture driver's check and install, and the clock of its pause. Tests put recording stand-ins
// and a hand-moved clock in.
struct UpdaterOps {
  std::function<base::Status(std::stop_token, base::Channel<update::State>&, const base::Result<std::string>&)>
      updatePhase = update::Update;
  std::function<bool()> isWinpcapInstalled = update::IsWinpcapInstalled;
  std::function<base::Status()> installWinpcap = update::InstallWinpcap;
  base::Clock* clock = &base::SystemClock();
};

struct Updater {
  Window* window;
  Theme theme;
  // The running executable's path, taken by main at start-up, before any swap renames the file.
  base::Result<std::string> executable;
  UpdaterOps ops;
  bool initialized = false;  // the background task has been started
  std::atomic<bool> Done{false};
  std::atomic<std::int64_t> UpdateState{static_cast<std::int64_t>(update::State::Checking)};

  Size Layout(Context& gtx);

 private:
  void startBackgroundTask();
};

Updater NewUpdater(Window& window, base::Result<std::string> executable, UpdaterOps ops = {});

// The label's text for a progress step; empty for a value that is no step.
const char* UpdateStateText(std::int64_t state);

}  // namespace ui
