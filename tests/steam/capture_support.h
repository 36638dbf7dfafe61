#pragma once
// Runs MonitorPackets on the real capture library, for the capture tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "steam/monitor_packets.h"
#include "support/capture_log.h"

namespace steam_test {

using namespace std::chrono_literals;

struct CountingWindow final : base::Redrawable {
  std::atomic<int> redraws{0};
  void Invalidate() override { ++redraws; }
};

// Polls `done` until it holds or `limit` of real time has passed.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline long Count(const std::vector<std::string>& messages, const std::string& m) {
  return std::count(messages.begin(), messages.end(), m);
}

class MonitorRun {
 public:
  explicit MonitorRun(base::Redrawable* w = nullptr, testing_support::CapturedLog* log = nullptr) : log_(log) {
    thread_ = std::jthread([this, w] {
      steam::MonitorPackets(stop_.get_token(), status, w);
      returned_ = true;
    });
  }
  ~MonitorRun() {
    if (thread_.joinable()) Stop();
  }
  // Cancels the run without waiting for it to wind down.
  void Cancel() { stop_.request_stop(); }

  // Cancels the run and returns how long it took to wind down. A run that does not wind down
  // within a minute ends the test program with the log, rather than leaving it to the timeout.
  std::chrono::milliseconds Stop() {
    auto start = std::chrono::steady_clock::now();
    stop_.request_stop();
    if (!Eventually([&] { return returned_.load(); }, std::chrono::minutes(1))) {
      std::fprintf(stderr, "the monitor did not wind down; its log:\n");
      if (log_) {
        for (const std::string& line : log_->Lines()) std::fprintf(stderr, "%s", line.c_str());
      }
      std::fflush(stderr);
      std::_Exit(3);
    }
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  steam::RunStatus status;
  std::atomic<bool>& flag = status.ConnectionStatus;

 private:
  testing_support::CapturedLog* log_;
  std::atomic<bool> returned_{false};
  std::stop_source stop_;
  std::jthread thread_;
};

// Every opened device said it stopped, the watchdog stopped, and "Closed all devices" came last.
inline void ExpectWoundDown(testing_support::CapturedLog& log) {
  auto m = log.Messages();
  long started = Count(m, "Start monitoring packets");
  EXPECT_GE(started, 1);
  EXPECT_EQ(Count(m, "Stop monitoring packets. Context cancelled"), started);
  EXPECT_EQ(Count(m, "Stop watching packets. Context cancelled"), 1);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "Closed all devices");
  EXPECT_EQ(Count(m, "Closed all devices"), 1);
}

}  // namespace steam_test
