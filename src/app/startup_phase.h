#pragma once
// The start-up phases, on one thread of their own: the update phase, the capture driver's check
// and install, and the pause before the main screen.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/ops.h"
#include "app/stop_message.h"
#include "base/error.h"
#include "base/redraw.h"
#include "ui/updater.h"

namespace app {

// Where a task hands over a failure that the program cannot go on from; it names the part that
// failed. Any thread.
using Failed = std::function<void(base::Error)>;

class StartupPhase {
 public:
  // Publishes the progress in `published` and asks `window` for a redraw at each change.
  StartupPhase(ui::UpdatePhase& published, base::Redrawable& window, const ProgramOps& ops,
               base::Result<std::string> executable, Failed failed);
  StartupPhase(const StartupPhase&) = delete;
  StartupPhase& operator=(const StartupPhase&) = delete;

  // Begins the phases; once.
  void Start();
  // The window closed: the update phase is told so, the pause ends at once. A driver install
  // that has begun runs to its end (an installer cut off midway leaves a half-installed driver).
  void Stop() { thread_.request_stop(); }
  void Join();
  // The running executable's path as taken at start-up.
  const base::Result<std::string>& Executable() const { return executable_; }

 private:
  void run(std::stop_token closed);
  // False when `closed` fires first.
  bool pause(base::Duration period, std::stop_token closed);

  ui::UpdatePhase& published_;
  base::Redrawable& window_;
  const ProgramOps& ops_;
  const base::Result<std::string> executable_;
  Failed failed_;
  // Last: stopped and joined before the fields above go. It owns the update task in turn.
  std::jthread thread_;
};

}  // namespace app
