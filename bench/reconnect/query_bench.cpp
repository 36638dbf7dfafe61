// What a monitoring run's status queries cost during a silence, the queries alone: the status
// query with a run's follower at its silent pace (a query every 2 s) for 60 s against the
// loopback server's answering port, then against its silent one, beside 60 s with no follower.
// The process's own CPU clock (every thread) for each. Run by a2s_server.py, natively and
// (the .exe) under Wine:
//   tests/steam/a2s_server.py -- build/linux/bench/reconnect/query_bench [seconds]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "steam/server_query.h"
#include "steam/watch_packets.h"

namespace {

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string address(const char* variable) {
  const char* port = std::getenv(variable);
  if (!port) {
    std::fprintf(stderr, "%s is not set: run this program from a2s_server.py\n", variable);
    std::exit(2);
  }
  return std::string("127.0.0.1:") + port;
}

// CPU of `seconds` with a follower at the silent pace, or none.
void phase(const char* name, const char* variable, bool follow, int seconds) {
  steam::ServerQuery query(address(variable));
  std::optional<steam::ServerQuery::Follower> run;
  if (follow) {
    run.emplace(query, [] {});
    run->Pace(steam::SilentQueryPeriod);
  }
  const double c0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    while (run) {
      std::optional<steam::ServerStatus> s = run->Take();
      if (!s) break;
      answered += s->answered;
    }
  }
  const double cpu = processCpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int queries = int(query.Begun());
  std::printf("%-24s %6.3f %% of a core, %7.1f ms CPU, %2d queries (%2d answered)", name, cpu / wall * 100, cpu * 1000,
              queries, answered);
  if (queries) std::printf(", %.2f ms a query", cpu * 1000 / queries);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  phase("no queries", "ZORV_A2S_PORT", false, seconds);
  phase("every 2 s, answered", "ZORV_A2S_PORT", true, seconds);
  phase("every 2 s, unanswered", "ZORV_A2S_SILENT_PORT", true, seconds);
}
