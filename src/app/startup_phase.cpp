/*
 * Runs the start-up phases on one thread. It relays each state of the update task into the
 * published phase with a redraw, then checks and installs the capture driver, pauses, and marks
 * the phase done. A close ends the relay and the pause at once and returns without handing over a
 * failure. A failed update phase goes to failed_ and ends the thread there.
 */
#include "app/startup_phase.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/channel.h"
#include "base/log.h"

namespace app {

StartupPhase::StartupPhase(ui::UpdatePhase& published, base::Redrawable& window, const ProgramOps& ops,
                           base::Result<std::string> executable, Failed failed)
    : published_(published),
      window_(window),
      ops_(ops),
      executable_(std::move(executable)),
      failed_(std::move(failed)) {}

void StartupPhase::Start() {
  // While the thread is joinable, a second Start does nothing, so the phases run once.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token closed) { run(closed); });
}

void StartupPhase::Join() {
  if (thread_.joinable()) thread_.join();
}

void StartupPhase::run(std::stop_token closed) {
  base::Status updated;
  {
    base::Channel<update::State> updateStates(0);
    // Declared after the queue, so joined before it goes.
    std::jthread updateTask([&] {
      updated = ops_.updatePhase(closed, updateStates, executable_);
      updateStates.Close();
    });
    update::State state;
    // With capacity 0 each send of the update task waits for this loop to take the state. The loop
    // ends on Cancelled at a close, or on Closed once the task has returned and closed the
    // channel.
    while (updateStates.Receive(state, closed) == base::Received::Value) {
      published_.UpdateState.store(static_cast<std::int64_t>(state));
      window_.Invalidate();
    }
    // Closed: a step still on its way is not waited for.
    updateStates.Close();
  }
  // After a close the update phase has said what it did itself; nothing of it is a failure.
  if (closed.stop_requested()) return;
  if (!updated) return failed_(base::Of(Stop::UpdatePhase, updated.error()));

  LOG_TEXT("Checking if WinPcap is installed");
  if (!ops_.isWinpcapInstalled()) {
    published_.UpdateState.store(static_cast<std::int64_t>(update::State::InstallingDependencies));
    window_.Invalidate();
    // A failed install is only logged; the pause and the main screen still follow.
    if (base::Status installed = ops_.installWinpcap(); !installed)
      LOGF("Error installing WinPcap: %s", installed.error().text.c_str());
  }
  if (!pause(std::chrono::milliseconds(500), closed)) return;
  published_.Done.store(true);
  window_.Invalidate();
}

bool StartupPhase::pause(base::Duration period, std::stop_token closed) {
  base::Clock& clock = *ops_.clock;
  std::mutex m;
  std::condition_variable_any wake;
  std::stop_callback onClose(closed, [&] {
    std::lock_guard lock(m);
    wake.notify_all();
  });
  // The deadline is fixed once, so early returns from WaitUntil loop back without stretching the
  // pause: 500 ms from Now() = 0 waits until 500 ms.
  const base::TimePoint until = clock.Now() + period;
  std::unique_lock lock(m);
  while (!closed.stop_requested() && clock.Now() < until) clock.WaitUntil(wake, lock, until);
  return !closed.stop_requested();
}

}  // namespace app
