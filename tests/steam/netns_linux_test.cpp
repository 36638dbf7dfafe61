// Capture in a network and mount namespace that the test makes for itself before any test
// runs: it owns the name service files there and may add and delete devices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "capture_support.h"

namespace {

namespace fs = std::filesystem;
using namespace steam_test;

fs::path etcDir;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;  // in place: the bind mount keeps the same file
}

// The name service of this namespace: /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf
// replaced by files that the tests write. The game server's name is in no file at first.
class NameService : public testing::Environment {
 public:
  void SetUp() override {
    // Still one thread here, as a new mount namespace requires. Nothing below may run outside.
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    std::string pattern = (fs::temp_directory_path() / "zorv-netns-XXXXXX").string();
    etcDir = mkdtemp(pattern.data());
    writeFile(etcDir / "hosts", "127.0.0.1 localhost\n");
    // A resolver that never answers: the test holds its port open and reads nothing.
    writeFile(etcDir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    writeFile(etcDir / "nsswitch.conf", "hosts: files dns\n");
    for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
      fs::path target = fs::path("/etc") / name;
      ASSERT_EQ(mount((etcDir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    }
  }
  void TearDown() override {
    for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) umount2((fs::path("/etc") / name).c_str(), 0);
    fs::remove_all(etcDir);
  }
};

const auto* nameService = testing::AddGlobalTestEnvironment(new NameService);

// The child's log ends with the one line, after no capture and no reconnect attempt.
class EndsWithoutCapture final : public testing::MatcherInterface<const std::string&> {
 public:
  bool MatchAndExplain(const std::string& out, testing::MatchResultListener* why) const override {
    const std::string last = ": No capture device could be opened; not watching the connection\n";
    bool ok = out.ends_with(last) && out.find("Start monitoring packets") == std::string::npos &&
              out.find("Trying to connect") == std::string::npos;
    if (!ok) *why << "log was:\n" << out;
    return ok;
  }
  void DescribeTo(std::ostream* os) const override { *os << "ends with the no-device line, nothing captured"; }
};

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::size_t packetSockets() {
  std::ifstream in("/proc/net/packet");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines - 1;  // the heading
}

TEST(NetNs, StoppedRunWaitingForTheNameServiceNeitherEndsTheProcessNorHoldsUpTheNext) {
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  testing_support::CapturedLog log;
  // Each run opens lo and any (packet sockets); its devices then wait for the run's lookup. A
  // stopped run closes them at once, though its lookup still waits on the name service.
  const std::size_t before = packetSockets();
  MonitorRun first(nullptr, &log);
  ASSERT_TRUE(Eventually([&] { return packetSockets() == before + 2; }));
  first.Cancel();
  ASSERT_TRUE(Eventually([&] { return packetSockets() == before; }));
  MonitorRun second(nullptr, &log);
  EXPECT_TRUE(Eventually([&] { return packetSockets() == before + 2; }, 1s))
      << "the second run's devices waited behind the first run's lookup";
  second.Cancel();
  first.Stop();
  second.Stop();
  close(silent);

  auto m = log.Messages();
  EXPECT_EQ(Count(m, "Closed all devices"), 2);
  EXPECT_EQ(Count(m, "Start monitoring packets"), 0);
  for (const std::string& line : m) EXPECT_EQ(line.find("Could not set filter"), std::string::npos) << line;
}

// A device of the test's own, zv0, whose peer zv1 can put frames on it; the game server is
// 10.9.0.1 (zorv-game.test). monitorDevice runs on a thread whose wake-ups /proc counts.
class Veth : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(etcDir / "hosts", "127.0.0.1 localhost\n10.9.0.1 zorv-game.test\n");
    run("ip link add zv0 type veth peer name zv1 && ip link set zv0 up && ip link set zv1 up");
    filter.Resolve("zorv-game.test", nullptr);
    device = std::jthread([this](std::stop_token ctx) {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      captured = steam::monitorDevice(ctx, "zv0", packets, filter, base::SystemClock());
      rusage self{};
      getrusage(RUSAGE_THREAD, &self);
      wakeUpsAtEnd = self.ru_nvcsw;
      ended = true;
    });
    ASSERT_TRUE(Eventually([&] { return log.Contains("Start monitoring packets"); }));
  }
  void TearDown() override {
    device.request_stop();
    if (device.joinable()) device.join();
    std::system("ip link del zv0 2>/dev/null");
    writeFile(etcDir / "hosts", "127.0.0.1 localhost\n");
  }

  // The reader thread's voluntary context switches so far: one per wake-up from a wait.
  long wakeUps() {
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
  }

  long lines(const std::string& prefix) {
    long n = 0;
    for (const std::string& line : log.Messages()) n += line.starts_with(prefix);
    return n;
  }

  // A game datagram from the server (10.9.0.1:27015) put on zv1, so that zv0 receives it.
  void sendFromServer() {
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(s, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("zv1"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    const std::uint8_t frame[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,  0, 0, 0,  1, 0x08, 0x00, 0x45, 0,
                                  0,    32,   0,    0,    0,    0,    64,   17, 0, 0, 10, 9, 0,    1,    10,   9,
                                  0,    2,    0x69, 0x87, 0x9c, 0x40, 0,    12, 0, 0, 1,  2, 3,    4};
    sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
  }

  testing_support::CapturedLog log;
  steam::PacketChan packets{100, base::SystemClock()};
  steam::RunFilter filter;
  std::atomic<pid_t> tid{0};
  base::Result<bool> captured = false;
  long wakeUpsAtEnd = 0;
  std::atomic<bool> ended{false};
  std::jthread device;
};

// While down, the reader reads about once a second (an idle device that is up wakes a hundred
// times a second, a reader that did not back off about a thousand); once up again it captures.
TEST_F(Veth, DeviceThatGoesDownCostsNothingAndCapturesWhenBack) {
  run("ip link set zv0 down");
  ASSERT_TRUE(Eventually([&] { return lines("Device zv0 is down") == 1; }));
  long before = wakeUps();
  std::this_thread::sleep_for(3s);  // the span measured, not a wait for anything
  long during = wakeUps() - before;
  EXPECT_LT(during, 30) << "wake-ups in 3 s while down";
  run("ip link set zv0 up");
  const base::TimePoint none = packets.LastArrival();
  EXPECT_TRUE(Eventually([&] {
    sendFromServer();
    return packets.LastArrival() != none;
  })) << "nothing captured once the device was back";
  EXPECT_EQ(lines("Device zv0 is down"), 1);
  EXPECT_EQ(lines("Could not read from device"), 0);
  EXPECT_FALSE(ended.load());
}

// A deleted device: one line with the library's error, then the device is closed and its task
// ends by itself, after a handful of wake-ups.
TEST_F(Veth, DeletedDeviceIsClosed) {
  long before = wakeUps();
  run("ip link del zv0");
  ASSERT_TRUE(Eventually([&] { return ended.load(); }, 10s)) << "the deleted device is still read";
  device.join();
  EXPECT_LT(wakeUpsAtEnd - before, 30);
  ASSERT_TRUE(captured);
  EXPECT_TRUE(*captured);
  EXPECT_EQ(lines("Could not read from device zv0. Error: "), 1);
  EXPECT_TRUE(log.Contains("Device zv0 is gone; closed it"));
  EXPECT_FALSE(log.Contains("Stop monitoring packets. Context cancelled"));
}

std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// The buses that the capture library's pseudo-devices would join: a private system bus (a daemon
// of the test's own, with its own config and no service folders) whose socket is bind-mounted
// at the standard path, and no session bus, with a display named, so that joining one would
// autolaunch it through a stand-in dbus-launch (laid over /usr/bin) that notes each start.
class Buses : public testing::Test {
 protected:
  void SetUp() override {
    dir = etcDir / "buses";
    fs::create_directories(dir / "scratch");
    writeFile(dir / "system.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" +
                  (dir / "system_bus_socket").string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow send_type=\"method_call\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n");
    daemon =
        std::atoi(output("dbus-daemon --fork --print-pid --config-file=" + (dir / "system.conf").string()).c_str());
    ASSERT_GT(daemon, 0) << "dbus-daemon did not start";
    // /run/dbus is the machine's: a tmpfs over it in this mount namespace holds the mount point.
    runDbus = fs::is_directory("/run/dbus") ? "/run/dbus" : "/run";
    ASSERT_EQ(mount("tmpfs", runDbus.c_str(), "tmpfs", 0, nullptr), 0);
    fs::create_directories("/run/dbus");
    writeFile("/run/dbus/system_bus_socket", "");
    ASSERT_EQ(mount((dir / "system_bus_socket").c_str(), "/run/dbus/system_bus_socket", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", (dir / "scratch").c_str(), "tmpfs", 0, nullptr), 0);
    fs::create_directories(dir / "scratch/upper");
    fs::create_directories(dir / "scratch/work");
    writeFile(dir / "scratch/upper/dbus-launch",
              "#!/bin/sh\necho \"$@\" >> " + (dir / "launched").string() + "\nexit 1\n");
    fs::permissions(dir / "scratch/upper/dbus-launch",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string layers = "lowerdir=/usr/bin,upperdir=" + (dir / "scratch/upper").string() +
                         ",workdir=" + (dir / "scratch/work").string();
    ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"}) {
      if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
      unsetenv(name);
    }
    setenv("DISPLAY", ":0", 1);
    writeFile(etcDir / "hosts", "127.0.0.1 localhost\n10.9.0.1 zorv-game.test\n");
  }
  void TearDown() override {
    writeFile(etcDir / "hosts", "127.0.0.1 localhost\n");
    unsetenv("DISPLAY");
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    umount2("/usr/bin", MNT_DETACH);
    umount2((dir / "scratch").c_str(), MNT_DETACH);
    umount2("/run/dbus/system_bus_socket", MNT_DETACH);
    if (!runDbus.empty()) umount2(runDbus.c_str(), MNT_DETACH);
    if (daemon > 0) kill(daemon, SIGTERM);
    fs::remove_all(dir);
  }

  // How many clients have joined the system bus so far, this look included: the daemon names
  // each one :1.N in turn. Asked through the standard path, as any client finds the bus.
  long connections() {
    std::string reply = output(
        "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.Peer.Ping");
    std::size_t at = reply.find("destination=:1.");
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 15) + 1;
  }

  fs::path dir;
  std::string runDbus;
  pid_t daemon = 0;
  std::vector<std::pair<std::string, std::string>> saved;
};

// Start captures on the network devices alone: it joins no bus, autolaunches none, and leaves
// no process behind. Each pseudo-device is named once, and is no "Found device".
TEST_F(Buses, StartJoinsNoBusAndStartsNoProcess) {
  auto listed = platform::FindAllCaptureDevices();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const platform::CaptureDevice& d : *listed) names.push_back(d.name);
  ASSERT_NE(std::find(names.begin(), names.end(), "dbus-system"), names.end()) << "the library lists no bus";
  const long before = connections();
  ASSERT_GE(before, 0) << "no private system bus at the standard path";

  testing_support::CapturedLog log;
  MonitorRun monitor(nullptr, &log);
  // Every device listed has had its say: it captures, or could not be opened, or was left out.
  auto settled = [&] {
    long n = 0;
    for (const std::string& line : log.Messages())
      n += line == "Start monitoring packets" || line.starts_with("Could not listen on device ") ||
           line.starts_with("Not a network device: ");
    return n == static_cast<long>(names.size());
  };
  ASSERT_TRUE(Eventually(settled));
  monitor.Stop();

  EXPECT_EQ(connections(), before + 1) << "another client joined the system bus";
  EXPECT_FALSE(fs::exists(dir / "launched")) << "a session bus was autolaunched";
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(children), {}), "") << "processes left behind";
  }
  auto m = log.Messages();
  for (const std::string& name : names) {
    bool network = name == "any" || if_nametoindex(name.c_str()) != 0;
    EXPECT_EQ(Count(m, "Not a network device: " + name), network ? 0 : 1) << name;
    bool found = std::any_of(m.begin(), m.end(),
                             [&](const std::string& l) { return l.starts_with("Found device: {" + name + " "); });
    EXPECT_EQ(found, network) << name;
  }
  EXPECT_EQ(Count(m, "Start monitoring packets"), 2) << "lo and any";
  for (const std::string& line : m) EXPECT_FALSE(line.starts_with("Could not listen on device")) << line;
}

// Not root: no device can be opened, so nothing is watched; the run says so and ends the
// process, rather than asking a client that may be connected to reconnect every 31 s.
TEST(NetNs, NoDeviceThatOpensEndsTheProcess) {
  EXPECT_EXIT(
      {
        static testing_support::StderrLog sink;
        base::SetLogSink(&sink);
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(9);
        steam::RunStatus status;
        std::stop_source run;
        // The run returns its failure; the program logs it last and ends with status 1.
        base::Status ran = steam::MonitorPackets(run.get_token(), status, nullptr);
        if (!ran) LOG_TEXT(ran.error().text);
        // A capture failure, which the player is told about as one (4: said to be another part's).
        std::_Exit(ran ? 0 : ran.error().part == base::Part::Capture ? 1 : 4);
      },
      testing::ExitedWithCode(1), testing::Matcher<const std::string&>(new EndsWithoutCapture));
}

}  // namespace
