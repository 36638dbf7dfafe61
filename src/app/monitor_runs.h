#pragma once
// The monitor runs and the game server's status query: what the main screen's Start and Stop
// act on. Each run is a thread of its own, stopped by its stop token and joined here.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/ops.h"
#include "app/startup_phase.h"
#include "base/redraw.h"
#include "steam/run_status.h"
#include "steam/server_query.h"
#include "ui/auto_reconnect.h"

namespace app {

class MonitorRuns final : public ui::MonitorControl {
 public:
  // Runs write `status` and ask `window` for redraws. The query's task starts here.
  MonitorRuns(steam::RunStatus& status, base::Redrawable& window, const ProgramOps& ops, Failed failed);
  ~MonitorRuns() override;
  MonitorRuns(const MonitorRuns&) = delete;
  MonitorRuns& operator=(const MonitorRuns&) = delete;

  // The window task's: a new Start does not wait for a stopped run still winding down.
  base::Status Start() override;
  void Stop() override;
  void WatchServer(bool on) override { query_->Watch(on); }
  std::optional<steam::ServerStatus> LatestServerStatus() override { return query_->Latest(); }
  std::optional<steam::ServerStatus> LatestServerAnswer() override { return query_->LatestAnswer(); }

  // Every run asked to end; then the runs and the query's task waited for. Nothing is asked of
  // this object after JoinAll.
  void StopAll();
  void JoinAll();

 private:
  struct Run {
    std::atomic<bool> ended{false};
    std::jthread thread;  // last: joined before `ended` goes
  };
  void reapEnded();

  steam::RunStatus& status_;
  base::Redrawable& window_;
  const ProgramOps& ops_;
  Failed failed_;
  // Shared with each run, which tells its datagrams from the player's and logs its answer after
  // each reconnect request. The runs end before it does.
  std::shared_ptr<steam::ServerQuery> query_;
  std::vector<std::unique_ptr<Run>> runs_;  // the current one last; window task only
};

}  // namespace app
