// Started by restart_test.
// With arguments "exit N": exits with N at once, without a word to its parent. "report N":
// reports healthy, then exits with N.
// Without them, first run (no ZORV_PROBE_DEPTH): restarts itself through update::restartSelf
// and writes the outcome to "<ZORV_PROBE_OUT>.parent". Second run: reports healthy, writes its
// arguments (after the program name) and working directory to ZORV_PROBE_OUT, each ended by a
// line feed, and exits with ZORV_PROBE_EXIT.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/health_report.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "update/restart.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "report") == 0) {
    if (!platform::ReportHealthy()) return 100;
    return std::atoi(argv[2]);
  }
  const char* out = std::getenv("ZORV_PROBE_OUT");
  if (!out) return 2;
  if (!std::getenv("ZORV_PROBE_DEPTH")) {
    static char depth[] = "ZORV_PROBE_DEPTH=1";
    putenv(depth);
    auto self = platform::ExecutablePath();
    if (!self) return 3;
    base::Status restarted = update::restartSelf(*self, 17, 16);
    std::ofstream(std::string(out) + ".parent", std::ios::binary) << (restarted ? "ok" : restarted.error().text);
    return 0;
  }
  if (!platform::ReportHealthy()) return 100;
  std::ofstream file(out, std::ios::binary);
  auto args = platform::CommandLineArguments();
  for (std::size_t i = 1; i < args.size(); ++i) file << args[i] << '\n';
  file << "cwd=" << std::filesystem::current_path().string() << '\n';
  file.close();
  const char* code = std::getenv("ZORV_PROBE_EXIT");
  std::exit(code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0);
}
