#include "app/monitor_runs.h"

#include <algorithm>
#include <chrono>

#include "base/settings.h"
#include "steam/steam.h"

namespace app {

MonitorRuns::MonitorRuns(ui::MonitorState& published, base::Redrawable& window, const ProgramOps& ops, Failed failed)
    : published_(published),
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
    failed_(Stop::Launcher, launched.error());
    return launched;
  }
  reapEnded();
  steam::RunParts parts = ops_.run;
  parts.query = query_;
  // After each reconnect attempt the log tells whether the server itself answers, and the
  // tooltip counts it.
  parts.onAttempt = [this, q = query_.get()] {
    published_.LastReconnectAt.store(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    ++published_.ReconnectRequests;
    q->LogNext();
  };
  auto run = std::make_unique<Run>();
  // A run fails on its launcher or on capture; the launcher's failure is the one it saw last.
  parts.launch = [launch = ops_.run.launch, &launcherFailed = run->launcherFailed](const std::string& url) {
    base::Status launched = launch(url);
    launcherFailed.store(!launched);
    return launched;
  };
  run->thread = std::jthread([this, &r = *run, parts = std::move(parts)](std::stop_token ctx) mutable {
    base::Status ran = ops_.monitor(ctx, published_.ConnectionStatus, published_.RetryIn, &window_, std::move(parts));
    if (!ran) failed_(r.launcherFailed.load() ? Stop::Launcher : Stop::Capture, ran.error());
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
