#include "app/program.h"

#include "base/log.h"
#include "platform/health_report.h"
#include "platform/memory.h"
#include "ui/stop_screen.h"

namespace app {

Program::Program(ui::Window& window, base::Result<std::string> executable, ProgramOps ops)
    : window_(window),
      ops_(std::move(ops)),
      startup_(updatePhase_, window_, ops_, std::move(executable), [this](base::Error e) { failed(std::move(e)); }),
      runs_(runStatus_, window_, ops_, [this](base::Error e) { failed(std::move(e)); }),
      updater_(ui::NewUpdater(window_, updatePhase_, [this] { startup_.Start(); })),
      autoReconnect_(ui::NewAutoReconnect(window_, runStatus_, runs_)) {}

int Program::Run() {
  bool reported = false;
  bool connectionDrawn = false;
  for (;;) {
    ui::Event e = window_.NextEvent();
    // A failure handed over before the close still ends the program with its line.
    if (std::optional<base::Error> failure = takeFailure()) return End(*failure);
    if (updatePhase_.Done.load() && e.kind != ui::Event::Kind::Close)
      presence_.Follow(window_, autoReconnect_, runStatus_, runs_);
    switch (e.kind) {
      case ui::Event::Kind::Close:
        if (e.err) return End(base::Of(Stop::Window, *e.err));
        stopAll();
        joinAll();
        return 0;
      case ui::Event::Kind::Frame: {
        ui::Context gtx = window_.BeginFrame(e.frame);
        const bool mainScreen = updatePhase_.Done.load();
        if (!mainScreen) {
          updater_.Layout(gtx);
        } else {
          autoReconnect_.Layout(gtx);
        }
        window_.Submit();
        // The build that started this one waits for both words: "started" after the first
        // frame, "healthy" after the first main-screen frame, then drops its own file.
        if (!mainScreen) (void)platform::ReportStarted();
        if (mainScreen && !reported) {
          reported = true;
          if (base::Status told = platform::ReportHealthy(); !told) LOG_TEXT(told.error().text);
          ops_.mainScreenReached(startup_.Executable());
          platform::ReleaseFreeMemory();
        }
        // A connection shown: nothing draws until it changes, and the run wakes every second.
        // What the run's start and these frames brought back in can go again.
        const bool connected = mainScreen && runStatus_.ConnectionStatus.load();
        if (connected && !connectionDrawn) platform::ReleaseFreeMemory();
        connectionDrawn = connected;
        break;
      }
      case ui::Event::Kind::Other: break;
    }
    // Start's launcher failure comes from this very frame.
    if (std::optional<base::Error> failure = takeFailure()) return End(*failure);
  }
}

int Program::End(const base::Error& failure) {
  stopAll();
  // First, so the line is there whatever happens after.
  LOG_TEXT(failure.text);
  // A window that failed cannot show anything; the line went to standard error with the log.
  const std::string message = StopMessage(failure, ops_.logPath);
  if (!window_.ShowStopMessage(StopCaption, message) && failure.part != Stop::Window) showInWindow(message);
  joinAll();
  return 1;
}

void Program::showInWindow(const std::string& message) {
  ui::StopScreen screen = ui::NewStopScreen(window_, StopCaption, message);
  window_.Invalidate();
  while (!screen.Acknowledged) {
    ui::Event e = window_.NextEvent();
    if (e.kind == ui::Event::Kind::Close) return;
    if (e.kind != ui::Event::Kind::Frame) continue;
    ui::Context gtx = window_.BeginFrame(e.frame);
    screen.Layout(gtx);
    window_.Submit();
  }
}

void Program::failed(base::Error error) {
  {
    std::lock_guard lock(failureLock_);
    if (closing_ || failure_) return;
    failure_ = std::move(error);
  }
  window_.Invalidate();
}

std::optional<base::Error> Program::takeFailure() {
  std::lock_guard lock(failureLock_);
  return std::exchange(failure_, std::nullopt);
}

void Program::stopAll() {
  {
    std::lock_guard lock(failureLock_);
    closing_ = true;
  }
  startup_.Stop();
  runs_.StopAll();
}

void Program::joinAll() {
  presence_.End();
  startup_.Join();
  runs_.JoinAll();
}

}  // namespace app
