#pragma once
// The program's life: the window loop, the start-up phases, the monitor runs and the status
// query, and the one place where the program decides to end.
//
// The threads, and who owns them. Every one ends on its stop token and is joined by its owner
// before Run returns, so the process ends with nothing left running but the detached ones below.
// - The start-up thread (StartupPhase): the update phase's relay, the driver step, the pause.
//   It owns the update task, which runs the update phase and is joined before the driver step.
// - Each monitor run (MonitorRuns), started on Start and stopped on Stop; a stopped run winds
//   down while a new one may begin. A run owns its watchdog and device tasks (MonitorPackets).
// - The server status query's task (steam::ServerQuery), owned through MonitorRuns.
// - The desktop notifications' relay (Linux: platform/notification_bus.h), owned through
//   PresenceHook. The process that it starts to talk to the bus is ended, never waited for.
// Detached, because nothing can bound a join on them:
// - A monitor run's name lookup of the game server's host (steam/monitor_packets.h), which
//   waits inside the system's resolver for as long as the name service takes.
// What a close or a failure waits for: every thread above ends within a wait slice of its own
// (the capture readers' break, the query's 50 ms receive), except a driver installer that has
// begun, which runs to its end (app/startup_phase.h), and the update phase, which is told of the
// close and abandons a request under way at once. Measured: bench/RESULTS.md, "Closing the
// window".
#include <mutex>
#include <optional>
#include <string>

#include "app/monitor_runs.h"
#include "app/ops.h"
#include "app/presence_hook.h"
#include "app/startup_phase.h"
#include "app/stop_message.h"
#include "base/error.h"
#include "steam/run_status.h"
#include "ui/auto_reconnect.h"
#include "ui/updater.h"
#include "ui/window.h"

namespace app {

class Program {
 public:
  // `executable` is the running executable's path as main took it at start-up, before any
  // swap renamed the file; it goes to the update phase.
  Program(ui::Window& window, base::Result<std::string> executable, ProgramOps ops = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The window loop: one screen laid out per frame until the window closes (status 0) or a
  // failure ends the program (status 1, through End). Every owned thread has been joined when
  // it returns the process's exit status.
  int Run();

  // The one way the program ends on a failure: logs the failure's text as the line the fatal
  // form wrote, tells the player (the system's message box, or the window where there is none),
  // then joins every thread and gives exit status 1. The failure names the part that failed.
  // Window task only.
  int End(const base::Error& failure);

  // What the main screen's Start and Stop reach (tests hand them over on the window task).
  ui::MonitorControl& Monitor() { return runs_; }

 private:
  void failed(base::Error error);  // any thread
  std::optional<base::Error> takeFailure();
  // Shows the stop message with an OK button until the player presses it or closes the window.
  void showInWindow(const std::string& message);
  void stopAll();
  void joinAll();

  ui::Window& window_;
  const ProgramOps ops_;
  ui::UpdatePhase updatePhase_;
  // The runs' status, published once: the screen, the icon and the notifications read it.
  steam::RunStatus runStatus_;
  std::mutex failureLock_;
  std::optional<base::Error> failure_;  // the first failure handed over, until the loop takes it
  bool closing_ = false;                // once set, failures are those of winding down: dropped
  // The threads' owners come after what their threads touch, so they are joined first.
  StartupPhase startup_;
  MonitorRuns runs_;
  ui::Updater updater_;
  ui::AutoReconnect autoReconnect_;
  // The icon and the notifications; the first to go, taking the icon along.
  PresenceHook presence_;
};

}  // namespace app
