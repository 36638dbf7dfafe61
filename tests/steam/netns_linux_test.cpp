// Capture in a network and mount namespace that the test makes for itself before any test
// runs: it owns the name service files there and may add and delete devices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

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
  // Each run opens lo and any (packet sockets), then waits on the lookup.
  const std::size_t before = packetSockets();
  MonitorRun first(nullptr, &log);
  ASSERT_TRUE(Eventually([&] { return packetSockets() == before + 2; }));
  first.Cancel();
  MonitorRun second(nullptr, &log);
  EXPECT_TRUE(Eventually([&] { return packetSockets() == before + 4; }, 1s))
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

TEST(NetNs, DeviceDeletedWhileMonitoredLogsOneReadFailure) {
  writeFile(etcDir / "hosts", "127.0.0.1 localhost\n10.9.0.1 zorv-game.test\n");
  run("ip link add zv0 type veth peer name zv1 && ip link set zv0 up && ip link set zv1 up");
  testing_support::CapturedLog log;
  steam::PacketChan packets(100, base::SystemClock());
  auto failures = [&] {
    long n = 0;
    for (const std::string& line : log.Messages()) n += line.starts_with("Could not read from device zv0. Error: ");
    return n;
  };
  {
    std::jthread device([&](std::stop_token ctx) { steam::monitorDevice(ctx, "zv0", packets); });
    ASSERT_TRUE(Eventually([&] { return log.Contains("Start monitoring packets"); }));
    run("ip link del zv0");
    EXPECT_TRUE(Eventually([&] { return failures() == 1; }));
    std::this_thread::sleep_for(200ms);  // room for some forty retries, none of which may log
    EXPECT_EQ(failures(), 1);
  }
  EXPECT_TRUE(log.Contains("Stop monitoring packets. Context cancelled"));
  writeFile(etcDir / "hosts", "127.0.0.1 localhost\n");
}

}  // namespace
