#pragma once
// Recording stand-ins for what the screens call, handed to NewUpdater and NewAutoReconnect in
// place of the real launcher, monitor and update phase: a test sees every call and starts no
// process.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/auto_reconnect.h"
#include "ui/updater.h"
#include "update/update.h"

namespace seams {

struct Calls {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> order;         // "open <uri>", "monitor"
  std::vector<std::stop_token> monitors;  // the token each monitor run got
  base::Status launchResult;
  std::vector<update::State> statesToSend;
  bool winpcapInstalled = true;
  base::Status installResult;
  std::atomic<int> updateRuns{0};
  std::atomic<int> installs{0};
};

Calls& Recorded();
void Reset();
// The tokens of the first `n` monitor runs, once their detached threads have started.
std::vector<std::stop_token> WaitForMonitors(std::size_t n);
// Everything recorded, in call order.
std::vector<std::string> Order();

// The stand-ins, recording into Recorded(). The connect URI is the loopback game server's.
ui::UpdaterOps UpdaterStandIns();
ui::AutoReconnectOps AutoReconnectStandIns();

}  // namespace seams
