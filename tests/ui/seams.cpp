#include "seams.h"

#include <chrono>

namespace seams {

Calls& Recorded() {
  static Calls calls;
  return calls;
}

void Reset() {
  Calls& c = Recorded();
  std::lock_guard lock(c.m);
  c.order.clear();
  c.monitors.clear();
  c.launchResult = {};
  c.statesToSend.clear();
  c.winpcapInstalled = true;
  c.installResult = {};
  c.updateRuns = 0;
  c.installs = 0;
}

std::vector<std::stop_token> WaitForMonitors(std::size_t n) {
  Calls& c = Recorded();
  std::unique_lock lock(c.m);
  c.changed.wait_for(lock, std::chrono::seconds(30), [&] { return c.monitors.size() >= n; });
  return c.monitors;
}

std::vector<std::string> Order() {
  std::lock_guard lock(Recorded().m);
  return Recorded().order;
}

ui::AutoReconnectOps AutoReconnectStandIns() {
  return ui::AutoReconnectOps{
      .launch =
          [](const std::string& url) {
            std::lock_guard lock(Recorded().m);
            Recorded().order.push_back("open " + url);
            return Recorded().launchResult;
          },
      .connectUri = [] { return std::string("steam://connect/127.0.0.1:27015"); },
      .monitor =
          [](std::stop_token ctx, std::atomic<bool>&, std::atomic<std::int64_t>&, base::Redrawable*, steam::RunParts) {
            std::lock_guard lock(Recorded().m);
            Recorded().order.push_back("monitor");
            Recorded().monitors.push_back(ctx);
            Recorded().changed.notify_all();
          },
  };
}

ui::UpdaterOps UpdaterStandIns() {
  return ui::UpdaterOps{
      .updatePhase =
          [](std::stop_token, base::Channel<update::State>& state, const base::Result<std::string>&) {
            ++Recorded().updateRuns;
            std::vector<update::State> states;
            {
              std::lock_guard lock(Recorded().m);
              states = Recorded().statesToSend;
            }
            for (update::State s : states) state.Send(s);
            return base::Status{};
          },
      .isWinpcapInstalled =
          [] {
            std::lock_guard lock(Recorded().m);
            return Recorded().winpcapInstalled;
          },
      .installWinpcap =
          [] {
            ++Recorded().installs;
            std::lock_guard lock(Recorded().m);
            return Recorded().installResult;
          },
  };
}

}  // namespace seams
