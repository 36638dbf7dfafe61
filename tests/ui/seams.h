#pragma once
// A recording stand-in for the monitor runs' owner, handed to NewAutoReconnect: a test sees
// every Start and Stop the screen hands over, and nothing runs.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/auto_reconnect.h"

namespace seams {

class RecordingControl final : public ui::MonitorControl {
 public:
  base::Status Start() override {
    calls.push_back("start");
    return startResult;
  }
  void Stop() override { calls.push_back("stop"); }
  void WatchServer(bool on) override { calls.push_back(on ? "watch" : "unwatch"); }
  std::optional<steam::ServerStatus> LatestServerStatus() override { return latest; }
  std::optional<steam::ServerStatus> LatestServerAnswer() override {
    return latest && latest->answered ? latest : std::nullopt;
  }

  std::vector<std::string> calls;
  base::Status startResult;
  std::optional<steam::ServerStatus> latest;
};

}  // namespace seams
