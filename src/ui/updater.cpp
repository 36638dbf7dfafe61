#include "ui/updater.h"

#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/log.h"

namespace ui {

Updater NewUpdater(Window& window, base::Result<std::string> executable, UpdaterOps ops) {
  return Updater{
      .window = &window, .theme = NewTheme(window), .executable = std::move(executable), .ops = std::move(ops)};
}

const char* UpdateStateText(std::int64_t state) {
  switch (static_cast<update::State>(state)) {
    case update::State::Checking: return "Checking for updates...";
    case update::State::Downloading: return "Downloading updates...";
    case update::State::Restarting: return "Download finished! Restarting...";
    case update::State::InstallingDependencies: return "Installing dependencies...";
  }
  return "";
}

Size Updater::Layout(Context& gtx) {
  // Every frame: a window the user resized during the update phase goes back to this size.
  window->Option({Windowed(), SizeDp(300, 100)});
  if (!initialized) {
    initialized = true;
    startBackgroundTask();
  }
  float sp = theme.textSize * 24 / 16;
  const char* text = UpdateStateText(UpdateState.load());
  Rect box = Centre(gtx.constraints, MeasureLabel(theme, sp, text, gtx.constraints.w));
  Label(theme, sp, theme.fg, text, box);
  return Size{box.w, box.h};
}

void Updater::startBackgroundTask() {
  // Detached: nobody waits for the update phase (see the thread list in cmd/window_loop.cpp).
  std::thread([this] {
    {
      base::Channel<update::State> updateStates(0);
      // Declared after the queue, so joined before it goes: the update task closes the queue as
      // its last step, so the join follows the loop's end at once.
      std::jthread updateTask([this, &updateStates](std::stop_token closed) {
        // The update task's one decision: a failure ends the process before the queue closes,
        // so nothing after the update phase runs.
        if (base::Status updated = ops.updatePhase(closed, updateStates, executable); !updated)
          LOG_FATAL(updated.error().text);
        updateStates.Close();
      });
      update::State state;
      while (updateStates.Receive(state) == base::Received::Value) {
        UpdateState.store(static_cast<std::int64_t>(state));
        window->Invalidate();
      }
    }
    LOG_TEXT("Checking if WinPcap is installed");
    if (!ops.isWinpcapInstalled()) {
      UpdateState.store(static_cast<std::int64_t>(update::State::InstallingDependencies));
      window->Invalidate();
      if (base::Status installed = ops.installWinpcap(); !installed)
        LOGF("Error installing WinPcap: %s", installed.error().text.c_str());
    }
    ops.clock->SleepFor(std::chrono::milliseconds(500));
    Done.store(true);
    window->Invalidate();
  }).detach();
}

}  // namespace ui
