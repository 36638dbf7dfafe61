#include "cmd/window_loop.h"

#include "base/log.h"
#include "cmd/presence_hook.h"
#include "platform/health_report.h"
#include "ui/auto_reconnect.h"
#include "ui/updater.h"

namespace cmd {

// The threads, and who owns them. The process always ends by an immediate exit (base::ExitNow
// after the window loop, or LOG_FATAL in any task), which neither joins threads nor destroys
// anything; the detached threads rely on that.
// Detached, so that no one waits for them:
// - The Updater's task (ui/updater.cpp): the update phase, then the driver step. The window
//   loop only reads Updater::Done; a window closed meanwhile ends the process at once, even
//   while the update phase downloads or waits for the restarted build.
// - Each monitor run (ui/auto_reconnect.cpp), started on Start: Stop only cancels its token,
//   and the window task must not wait for the devices to close; a new Start may begin a run
//   while the last one winds down. The run writes the AutoReconnect record's ConnectionStatus,
//   RetryIn and reconnect count and asks the window for redraws; that is safe because the records below are
//   never freed and the window, made in main(), is never destroyed.
// Owned, and joined by their owner:
// - The desktop notifications' task (platform/notification_bus_posix.cpp, Linux), by the
//   PresenceHook of this loop, when the loop returns.
// - The update task, by the Updater's task, once it has closed the state queue.
// - A monitor run's watchdog and device tasks, by MonitorPackets (steam/monitor_packets.cpp).
// - The server status query's task (steam/server_query.cpp), by its ServerQuery; the
//   program's one belongs to the AutoReconnect record, which shares it with each run and is
//   never freed, so its task, which also asks this window for redraws, lasts until the exit.
base::Status run(ui::Window& window, const base::Result<std::string>& executable) {
  // Never freed: detached tasks hold references to the records' fields until the process exits.
  auto& updater = *new ui::Updater(ui::NewUpdater(window, executable));
  auto& autoReconnect = *new ui::AutoReconnect(ui::NewAutoReconnect(window));
  bool reported = false;
  // Owned here: its icon goes and its notification thread is joined when the loop returns.
  PresenceHook presence;
  for (;;) {
    ui::Event e = window.NextEvent();
    if (updater.Done.load() && e.kind != ui::Event::Kind::Close) presence.Follow(window, autoReconnect);
    switch (e.kind) {
      case ui::Event::Kind::Close:
        autoReconnect.Cancel();
        if (e.err) return std::unexpected(*e.err);
        return {};
      case ui::Event::Kind::Frame: {
        ui::Context gtx = window.BeginFrame(e.frame);
        const bool mainScreen = updater.Done.load();
        if (!mainScreen) {
          updater.Layout(gtx);
        } else {
          autoReconnect.Layout(gtx);
          // The window task's one failure: Start could not hand the connect URI to the client.
          if (autoReconnect.Failure) return std::unexpected(*autoReconnect.Failure);
        }
        window.Submit();
        // The build that started this one keeps its own file until this first main-screen frame.
        if (mainScreen && !reported) {
          reported = true;
          if (base::Status told = platform::ReportHealthy(); !told) LOG_TEXT(told.error().text);
        }
        break;
      }
      case ui::Event::Kind::Other: break;
    }
  }
}

}  // namespace cmd
