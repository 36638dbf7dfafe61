#include "seams.h"

#include <chrono>

#include "steam/monitor_packets.h"
#include "steam/steam.h"
#include "update/winpcap.h"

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
  c.statesToSend.clear();
  c.winpcapInstalled = true;
  c.installResult.reset();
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

}  // namespace seams

namespace steam {

const std::string& ConnectUri() {
  static const std::string uri = "steam://connect/127.0.0.1:27015";
  return uri;
}

base::Status Openbrowser(const std::string& url) {
  std::lock_guard lock(seams::Recorded().m);
  seams::Recorded().order.push_back("open " + url);
  return {};
}

void MonitorPackets(std::stop_token ctx, std::atomic<bool>&, std::atomic<std::int64_t>&, base::Redrawable*) {
  std::lock_guard lock(seams::Recorded().m);
  seams::Recorded().order.push_back("monitor");
  seams::Recorded().monitors.push_back(ctx);
  seams::Recorded().changed.notify_all();
}

}  // namespace steam

namespace update {

base::Status Update(base::Channel<State>& state) {
  ++seams::Recorded().updateRuns;
  std::vector<State> states;
  {
    std::lock_guard lock(seams::Recorded().m);
    states = seams::Recorded().statesToSend;
  }
  for (State s : states) state.Send(s);
  return {};
}

bool IsWinpcapInstalled() {
  std::lock_guard lock(seams::Recorded().m);
  return seams::Recorded().winpcapInstalled;
}

base::Status InstallWinpcap() {
  ++seams::Recorded().installs;
  std::lock_guard lock(seams::Recorded().m);
  return seams::Recorded().installResult;
}

}  // namespace update
