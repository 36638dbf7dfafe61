/*
 * Starts each monitor run on a thread of its own once the launcher succeeds, keeps the runs with
 * the newest last, and shares one server query with all of them. StopAll then JoinAll end every
 * run before the query is released.
 */
#include "app/monitor_runs.h"

#include <algorithm>

#include "base/settings.h"
#include "steam/steam.h"

namespace app {

MonitorRuns::MonitorRuns(steam::RunStatus& status, base::Redrawable& window, const ProgramOps& ops, Failed failed)
    : status_(status),
      window_(window),
      ops_(ops),
      failed_(std::move(failed)),
      query_(std::make_shared<steam::ServerQuery>(settings::GameServerAddress)) {
  query_->SetWindow(&window_);
}

MonitorRuns::~MonitorRuns() {
  StopAll();
  JoinAll();
}

base::Status MonitorRuns::Start() {
  if (base::Status launched = ops_.run.launch(steam::ConnectUri()); !launched) {
    failed_(base::Of(Stop::Launcher, launched.error()));
    return launched;
  }
  // Frees runs that have already set ended; a jthread joins as it is destroyed, and their threads
  // are past their last step.
  reapEnded();
  steam::RunParts parts = ops_.run;
  parts.query = query_;
  auto run = std::make_unique<Run>();
  // The thread refers to its Run by address, which the unique_ptr keeps fixed while the vector
  // grows or loses other runs.
  run->thread = std::jthread([this, &r = *run, parts = std::move(parts)](std::stop_token ctx) mutable {
    // The failure names its part: capture or the launcher.
    if (base::Status ran = ops_.monitor(ctx, status_, &window_, std::move(parts)); !ran) failed_(ran.error());
    r.ended.store(true);
  });
  runs_.push_back(std::move(run));
  return {};
}

void MonitorRuns::Stop() {
  if (!runs_.empty()) runs_.back()->thread.request_stop();
}

void MonitorRuns::StopAll() {
  for (auto& run : runs_) run->thread.request_stop();
}

void MonitorRuns::JoinAll() {
  for (auto& run : runs_)
    if (run->thread.joinable()) run->thread.join();
  runs_.clear();
  // The runs held the query too; with them gone, this ends and joins its task.
  query_.reset();
}

void MonitorRuns::reapEnded() {
  std::erase_if(runs_, [](const std::unique_ptr<Run>& run) { return run->ended.load(); });
}

}  // namespace app
