// Loopback UDP streams to port 27015 (with as much traffic to 27016 beside them) at fixed
// rates while the monitor runs and, in the same run, tshark with the same filter (once on lo,
// the device that carries the stream, and once on lo and any, the monitor's devices). Prints a
// Markdown table: CPU of each over the stream, counted from after every program's start-up,
// heap growth and allocations on the packet path, Stop wind-down time and packet-after-silence
// to redraw latency. Run it in a private network namespace, so that only lo and any carry the
// stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "platform/capture_library.h"
#include "steam/game_traffic.h"
#include "steam/monitor_packets.h"

extern char** environ;

// Heap accounting for the whole process.
namespace {
std::atomic<long long> allocations{0};
std::atomic<long long> liveBytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpuSeconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct CountingSink final : base::LogSink {
  std::atomic<int> started{0};
  void write(std::string_view line) override {
    if (line.find("Start monitoring packets") != std::string_view::npos) ++started;
  }
};

struct TimingWindow final : base::Redrawable {
  std::atomic<std::int64_t> lastRedraw{0};
  void Invalidate() override { lastRedraw = Clock::now().time_since_epoch().count(); }
};

class Sender {
 public:
  Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { close(fd_); }
  void Send(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    static const char payload[64] = {};
    sendto(fd_, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

class Monitor {
 public:
  explicit Monitor(base::Redrawable* w) : thread_([this, w] { steam::MonitorPackets(stop_.get_token(), status, w); }) {}
  double StopMs() {
    auto t = Clock::now();
    stop_.request_stop();
    thread_.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  steam::RunStatus status;

 private:
  std::stop_source stop_;
  std::jthread thread_;
};

// CPU time of a whole process: its process CPU clock, which counts every thread, those that
// have ended included, in nanoseconds. Summing the live threads' schedstat instead loses a
// thread that ends within the span, and /proc/PID/stat counts in 10 ms ticks, too coarse at
// 128 packets/s. 0 once the process is gone.
double processCpu(pid_t pid) {
  clockid_t id;
  if (clock_getcpuclockid(pid, &id) != 0) return 0;
  timespec t{};
  if (clock_gettime(id, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Context switches of this process, ended threads included.
long long ownSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

long long threadSwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// tshark with the monitor's filter on `devices`; ready once dumpcap reports that it captures
// on all of them.
class Tshark {
 public:
  explicit Tshark(std::vector<std::string> devices) {
    int err[2];
    if (pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The filter the program compiles: the server's name resolved, as each run resolves it.
    auto hosts = platform::LookupHost(std::string(settings::GameServerHost));
    std::string filter = hosts ? steam::FilterFor(*hosts) : "udp and port 27015";
    std::vector<const char*> argv = {"tshark"};
    for (const std::string& device : devices) {
      argv.push_back("-i");
      argv.push_back(device.c_str());
    }
    for (const char* a : {"-f", filter.c_str(), "-q"}) argv.push_back(a);
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "tshark", &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    std::string seen;
    char buf[256];
    ssize_t n;
    while (seen.find("Capturing on") == std::string::npos && (n = read(err[0], buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<std::size_t>(n));
    errFd_ = err[0];  // kept open: tshark writes its summary there at the end
  }
  // CPU seconds used so far by tshark and its dumpcap (their start-up included).
  double CpuNow() const {
    double total = processCpu(pid_);
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) total += processCpu(child);
    }
    return total;
  }
  // Ends tshark.
  void Stop() {
    kill(pid_, SIGINT);
    char buf[512];
    while (read(errFd_, buf, sizeof buf) > 0) {
    }
    close(errFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct RateResult {
  int rate;
  long long sent;
  double seconds;
  double monitorCpu;
  double monitorSwitches;  // per second
  double tsharkLoCpu;      // tshark -i lo, with its dumpcap
  double tsharkAllCpu;     // tshark -i lo -i any, with its dumpcap
  long long heapGrowth;
  double allocsPerPacket;
  double stopMs;
};

RateResult runRate(int rate, int seconds, CountingSink& sink) {
  RateResult r{rate, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Both on the same stream as the monitor: on the one device that carries it, and on the
  // devices the monitor reads.
  Tshark tsharkLo({"lo"});
  Tshark tsharkAll({"lo", "any"});
  TimingWindow win;
  int before = sink.started.load();
  Monitor monitor(&win);
  while (sink.started.load() == before) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // every device open and reading

  std::atomic<double> senderCpu{0};
  std::atomic<long long> senderSwitches{0};
  std::atomic<long long> sent{0};
  // Every figure's start and end are read back to back, so all cover the same span.
  double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  long long switchesStart = ownSwitches();
  double tsharkLoStart = tsharkLo.CpuNow();
  double tsharkAllStart = tsharkAll.CpuNow();
  auto wallStart = Clock::now();
  std::thread sender([&] {
    Sender game;
    Sender other;
    double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    long long switches0 = threadSwitches();
    const int batch = std::max(1, rate / 1000);  // packets per millisecond
    auto next = Clock::now();
    auto end = next + std::chrono::seconds(seconds);
    while (next < end) {
      for (int i = 0; i < batch; ++i) {
        game.Send(27015);
        other.Send(27016);
      }
      sent += batch;
      next += std::chrono::microseconds(1000LL * batch * 1000 / rate);
      std::this_thread::sleep_until(next);
    }
    senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    senderSwitches = threadSwitches() - switches0;
  });
  // Heap and allocations from a fifth of the way in (the buffers have filled by then) to the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1000, seconds * 200)));
  long long heapStart = liveBytes.load();
  long long allocStart = allocations.load();
  long long sentStart = sent.load();
  sender.join();
  std::this_thread::sleep_for(500ms);  // drain
  // The whole process but the sender thread: every reader, the watchdog, this thread.
  r.monitorCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart - senderCpu.load();
  long long switches = ownSwitches() - switchesStart - senderSwitches.load();
  r.tsharkLoCpu = tsharkLo.Ok() ? tsharkLo.CpuNow() - tsharkLoStart : 0;
  r.tsharkAllCpu = tsharkAll.Ok() ? tsharkAll.CpuNow() - tsharkAllStart : 0;
  r.seconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
  r.monitorSwitches = double(switches) / r.seconds;
  r.sent = sent.load();
  r.heapGrowth = liveBytes.load() - heapStart;
  r.allocsPerPacket = double(allocations.load() - allocStart) / double(r.sent - sentStart);
  r.stopMs = monitor.StopMs();
  if (tsharkLo.Ok()) tsharkLo.Stop();
  if (tsharkAll.Ok()) tsharkAll.Stop();
  return r;
}

// A device that goes down while a run captures on it (a veth pair of the benchmark's own, in its
// namespace): the run's CPU over `seconds` while the device stays down, and the reader thread's
// wake-ups. The span stays well short of the first reconnect attempt (33 s).
void downDevice(CountingSink& sink, int seconds) {
  if (std::system("ip link add zb0 type veth peer name zb1 && ip link set zb0 up && ip link set zb1 up") != 0) {
    std::printf("Down device: no veth pair (needs root in a namespace of its own)\n");
    return;
  }
  {
    int before = sink.started.load();
    Monitor monitor(nullptr);
    while (sink.started.load() == before) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // every device open and reading
    (void)!std::system("ip link set zb0 down");
    std::this_thread::sleep_for(1s);
    double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double percent =
        (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    monitor.StopMs();
    std::printf("Run with a device down, %d s: %.3f %% of one core (goal < 0.05 %%)\n", seconds, percent);
  }
  (void)!std::system("ip link del zb0");
}

// How long after the last packet of a stream the status turns red: `seconds` of game traffic at
// `rate`, then silence; from the last send to the flag's fall, as the watchdog sets it.
double redAfterStream(int rate, int seconds, CountingSink& sink) {
  int before = sink.started.load();
  TimingWindow win;
  Monitor monitor(&win);
  while (sink.started.load() == before) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // every device open and reading
  Sender game;
  const int batch = std::max(1, rate / 1000);
  auto next = Clock::now();
  auto end = next + std::chrono::seconds(seconds);
  while (next < end) {
    for (int i = 0; i < batch; ++i) game.Send(27015);
    next += std::chrono::microseconds(1000LL * batch * 1000 / rate);
    std::this_thread::sleep_until(next);
  }
  auto last = Clock::now();
  while (monitor.flag.load() && Clock::now() - last < 30s) std::this_thread::sleep_for(1ms);
  double red = std::chrono::duration<double>(Clock::now() - last).count();
  monitor.StopMs();
  return red;
}

}  // namespace

int main(int argc, char** argv) {
  // capture_bench [seconds per rate [rate ...]], capture_bench rates seconds rate ... (the table
  // alone), capture_bench red [seconds [rate ...]] (red after a stream), or capture_bench down [seconds]
  if (argc > 1 && std::string(argv[1]) == "red") {
    CountingSink sink;
    base::SetLogSink(&sink);
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    std::vector<int> rates = {128, 1000, 10000, 100000};
    if (argc > 3) rates.clear();
    for (int i = 3; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
    std::printf("| game packets/s for %d s | red after the last packet (s, goal <= 3.1) |\n|---|---|\n", seconds);
    for (int rate : rates) {
      std::printf("| %d | %.2f |\n", rate, redAfterStream(rate, seconds, sink));
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "down") {
    CountingSink sink;
    base::SetLogSink(&sink);
    downDevice(sink, argc > 2 ? std::atoi(argv[2]) : 20);
    return 0;
  }
  const bool ratesOnly = argc > 1 && std::string(argv[1]) == "rates";
  if (ratesOnly) {
    --argc;
    ++argv;
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> rates = {128, 1000, 100000};
  if (argc > 2) rates.clear();
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  CountingSink sink;
  base::SetLogSink(&sink);

  std::printf(
      "| game packets/s | sent | monitor, %% of a core | monitor, context switches/s | tshark -i lo + dumpcap, %% of "
      "a core | ratio (goal ≤ 1) | tshark -i lo -i any + dumpcap, %% of a core | ratio | monitor CPU µs/packet | heap "
      "growth after warm-up (bytes) | allocations/packet | Stop (ms) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int rate : rates) {
    RateResult r = runRate(rate, seconds, sink);
    auto ratio = [&](double other) { return other > 0 ? r.monitorCpu / other : 0.0; };
    std::printf("| %d | %lld | %.3f | %.1f | %.3f | %.2f | %.3f | %.2f | %.2f | %lld | %.3f | %.1f |\n", r.rate, r.sent,
                r.monitorCpu / r.seconds * 100, r.monitorSwitches, r.tsharkLoCpu / r.seconds * 100,
                ratio(r.tsharkLoCpu), r.tsharkAllCpu / r.seconds * 100, ratio(r.tsharkAllCpu),
                r.monitorCpu / double(r.sent) * 1e6, r.heapGrowth, r.allocsPerPacket, r.stopMs);
    std::fflush(stdout);
  }
  if (ratesOnly) return 0;

  // Stop wind-down with every reader blocked on an idle device.
  std::vector<double> stops;
  for (int i = 0; i < 21; ++i) {
    int before = sink.started.load();
    Monitor monitor(nullptr);
    while (sink.started.load() == before) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    stops.push_back(monitor.StopMs());
  }

  // A packet after a silence: from the send to the redraw request. Each sample is a run that
  // starts with the flag off, as after a silence, so the watchdog waits for a packet.
  std::vector<double> latencies;
  {
    Sender game;
    for (int i = 0; i < 21; ++i) {
      TimingWindow win;
      int before = sink.started.load();
      Monitor monitor(&win);
      while (sink.started.load() == before) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);  // every device open and reading
      auto sent = Clock::now();
      game.Send(27015);
      auto deadline = sent + 2s;
      while (win.lastRedraw.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
      if (win.lastRedraw.load() != 0) {
        auto at = Clock::time_point(Clock::duration(win.lastRedraw.load()));
        latencies.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
      }
      monitor.StopMs();
    }
  }
  // CPU of a run with no game traffic: the cost of waiting.
  double idlePercent = 0;
  {
    int before = sink.started.load();
    Monitor monitor(nullptr);
    while (sink.started.load() == before) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    idlePercent =
        (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    monitor.StopMs();
  }
  std::printf("\nIdle run (no game traffic), 5 s: %.2f %% of one core\n", idlePercent);
  std::printf("Stop wind-down, idle devices: median %.1f ms, max %.1f ms (%zu runs)\n", median(stops),
              *std::max_element(stops.begin(), stops.end()), stops.size());
  std::printf("Packet after silence to redraw request: median %.2f ms, max %.2f ms (%zu of 21 samples)\n",
              median(latencies), latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()),
              latencies.size());
  downDevice(sink, 20);
  return 0;
}
