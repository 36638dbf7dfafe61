// Started by restart_test and e2e_update.py, in place of a new build.
// With arguments:
//   "exit N"          exits with N at once, without a word to its parent;
//   "report N"        reports started and healthy, then exits with N;
//   "hang S"          says nothing and ends by itself after S seconds, unless ended before;
//   "silent S"        closes its report channel (where it has one), then as "hang S";
//   "orphan PROBE"    leaves a process of its own holding the channel for 30 s (on Windows
//                     PROBE, the probe at a path that the test does not swap), and exits 1;
//   "started FILE N"  reports started, waits until FILE exists, reports healthy, exits with N;
//   "hold LOCK"       takes update lock of the path LOCK (platform::UpdateLock), then holds it
//                     until LOCK.go exists (at most 120 s): while it runs the lock is taken.
// With ZORV_PROBE_LOCK set, any mode first starts a process of its own that runs "hold" on
// that path from the probe at ZORV_PROBE_HOLDER, and waits until it holds the lock.
// Without them, first run (no ZORV_PROBE_DEPTH): restarts itself through update::restartSelf
// and writes the outcome to "<ZORV_PROBE_OUT>.parent". Second run: reports, writes its
// arguments (after the program name) and working directory to ZORV_PROBE_OUT, each ended by a
// line feed, and exits with ZORV_PROBE_EXIT.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/health_report.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "update/restart.h"

namespace {

bool report() {
  return platform::ReportStarted() && platform::ReportHealthy();
}

void hang(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Waits (at most `seconds`) until `path` exists.
bool await(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 100 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(path);
}

int hold(const std::string& lock) {
  std::optional<platform::UpdateLock> held;
  for (int i = 0; i < 3000 && !held; ++i) {
    auto taken = platform::UpdateLock::TryTake(lock);
    if (!taken) return 104;
    if (*taken) {
      held.emplace(std::move(**taken));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!held) return 105;
  std::ofstream(lock + ".held") << "held\n";
  await(lock + ".go", 120);
  return 0;
}

// A process of the probe's own that outlives it unless something ends it.
bool startHolder() {
  const char* lock = std::getenv("ZORV_PROBE_LOCK");
  const char* holder = std::getenv("ZORV_PROBE_HOLDER");
  if (!lock) return true;
  if (!holder || !platform::StartDetached(holder, {"hold", lock})) return false;
  return await(std::string(lock) + ".held", 30);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  if (argc == 3 && mode == "hold") return hold(argv[2]);
  if (!startHolder()) return 106;
  if (argc == 3 && mode == "exit") return std::atoi(argv[2]);
  if (argc == 3 && mode == "report") return report() ? std::atoi(argv[2]) : 100;
  if (argc == 3 && mode == "hang") {
    hang(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && mode == "silent") {
    ::close(3);
    hang(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 3 && mode == "orphan") {
    if (ZORV_TEST_ON_WINDOWS) {
      // It inherits the variable that names the report events.
      (void)platform::StartDetached(argv[2], {"hang", "30"});
    } else {
      // The shell and its sleep inherit descriptor 3, the channel's write end.
      if (std::system("sleep 30 </dev/null >/dev/null 2>&1 &") != 0) return 101;
    }
    return 1;
  }
  if (argc == 4 && mode == "started") {
    if (!platform::ReportStarted()) return 100;
    await(argv[2], 60);
    (void)platform::ReportHealthy();  // the parent may have gone
    return std::atoi(argv[3]);
  }
  const char* out = std::getenv("ZORV_PROBE_OUT");
  if (!out) return 2;
  if (!std::getenv("ZORV_PROBE_DEPTH")) {
    static char depth[] = "ZORV_PROBE_DEPTH=1";
    putenv(depth);
    auto self = platform::ExecutablePath();
    if (!self) return 3;
    base::Status restarted = update::restartSelf({}, *self, 17, 16);
    std::ofstream(std::string(out) + ".parent", std::ios::binary) << (restarted ? "ok" : restarted.error().text);
    return 0;
  }
  if (!report()) return 100;
  std::ofstream file(out, std::ios::binary);
  auto args = platform::CommandLineArguments();
  for (std::size_t i = 1; i < args.size(); ++i) file << args[i] << '\n';
  file << "cwd=" << std::filesystem::current_path().string() << '\n';
  file.close();
  const char* code = std::getenv("ZORV_PROBE_EXIT");
  std::exit(code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0);
}
