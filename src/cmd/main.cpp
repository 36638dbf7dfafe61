// ZORV Desktop: keeps the player connected to the game server.
#include <memory>
#include <optional>

#include "app/program.h"
#include "base/log.h"
#include "cmd/log_destination.h"
#include "platform/library_search.h"
#include "platform/log_sinks.h"
#include "platform/notification_sender.h"
#include "platform/paths.h"
#include "ui/glfw_host.h"
#include "ui/window.h"

int main() {
  platform::RestrictLibrarySearch();
  // Started by a running copy of the program to send its desktop notifications (Linux), this
  // process is that and nothing else.
  if (std::optional<int> sent = platform::RunAsNotificationSender()) return *sent;
  base::SetLogSink(&platform::StartupLogSink());
  // The running file's path is taken now and kept: a self-update renames the file later on.
  base::Result<std::string> executable = platform::ExecutablePath();
  // Without a log file the lines stay on the start-up destination; nothing is reported.
  app::ProgramOps ops;
  if (auto file = cmd::createAndGetLogFile()) {
    base::SetLogSink(platform::WithTerminal(*file));
    if (auto path = cmd::logFilePath()) ops.logPath = *path;
  }

  // The window task runs here, on the main thread, which the toolkit's event handling needs.
  // The window is on the screen, hosted by GLFW.
  ui::Window window(std::make_unique<ui::GlfwHost>("ZORV Desktop", 300, 100));
  app::Program program(window, std::move(executable), std::move(ops));
  return program.Run();
}
