#pragma once
// What the program's life calls below it: the update phase, the driver step, the monitor runs
// and the launcher. Tests put recording stand-ins and a hand-moved clock in.
#include <functional>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/redraw.h"
#include "steam/monitor_packets.h"
#include "steam/run_status.h"
#include "update/restart.h"
#include "update/update.h"
#include "update/winpcap.h"

namespace app {

// The update phase: sends its progress on the unbuffered queue; `closed` fires when the window
// was closed, and whatever it returns after that is no failure of the program's.
using UpdatePhaseFn = std::function<base::Status(std::stop_token closed, base::Channel<update::State>& state,
                                                 const base::Result<std::string>& executable)>;

using MonitorFn = std::function<base::Status(std::stop_token, steam::RunStatus&, base::Redrawable*, steam::RunParts)>;

struct ProgramOps {
  UpdatePhaseFn updatePhase = update::Update;
  // The main screen shows for the first time: a new build's probation is over (update/restart.h).
  std::function<void(const base::Result<std::string>& executable)> mainScreenReached = update::EndProbation;
  std::function<bool()> isWinpcapInstalled = update::IsWinpcapInstalled;
  std::function<base::Status()> installWinpcap = update::InstallWinpcap;
  MonitorFn monitor = steam::MonitorPackets;
  // What every monitor run starts from; its launcher is also the one Start uses.
  steam::RunParts run{};
  // The clock of the pause after the driver step.
  base::Clock* clock = &base::SystemClock();
  // Where the log file is, for the message that tells the player why the program stopped;
  // empty when the lines go elsewhere.
  std::string logPath;
};

}  // namespace app
