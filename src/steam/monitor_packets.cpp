#include "steam/monitor_packets.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/wait_group.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"

namespace steam {
namespace {

constexpr int readTimeoutMs = 10;
constexpr std::size_t packetChanCapacity = 100;
constexpr auto readErrorPause = std::chrono::milliseconds(5);
constexpr int framesPerRead = 1000;
// While a connection is shown, a reader that has just noted a packet reads again only after
// this long (dumpcap's own read timeout): the watchdog looks at arrivals once a second and calls
// more than 2 s of silence a loss, so a quarter of a second changes nothing it shows, and a
// steady stream then costs four wake-ups a second per device instead of one per packet.
constexpr auto connectedRest = std::chrono::milliseconds(250);

// Reads one device's frames, decodes each one in the capture library's buffer, and hands it to
// the packet queue, until `ctx` is cancelled (true) or the stream ends (false).
class DeviceReader {
 public:
  DeviceReader(platform::CaptureHandle& handle, int linkType, const std::string& device, PacketChan& packetChan)
      : handle_(handle), linkType_(linkType), device_(device), packetChan_(packetChan) {}

  bool Run(std::stop_token ctx) {
    // Stop breaks a read in progress; the library keeps a break that comes between reads for
    // the next one.
    std::stop_callback breakRead(ctx, [this] { handle_.BreakLoop(); });
    std::mutex pauseLock;
    std::condition_variable_any pause;
    bool failing = false;  // one line per series of failed reads, not one per retry
    while (!ctx.stop_requested()) {
      ctx_ = ctx;
      int result = handle_.Dispatch(framesPerRead, onFrame, this);
      if (cancelled_ || ctx.stop_requested()) return true;
      if (result >= 0) {
        failing = false;
        if (result > 0 && !packetChan_.Wanted()) packetChan_.Rest(connectedRest, ctx);
      } else if (result == -2) {
        return false;
      } else {
        if (!failing) LOGF("Could not read from device %s. Error: %s", device_.c_str(), handle_.ErrorText().c_str());
        failing = true;
        std::unique_lock lock(pauseLock);
        pause.wait_for(lock, ctx, readErrorPause, [] { return false; });
      }
    }
    return true;
  }

 private:
  static void onFrame(void* user, const platform::CaptureFrame& frame) {
    auto* self = static_cast<DeviceReader*>(user);
    if (self->cancelled_) return;
    std::size_t n = std::min<std::size_t>(frame.caplen, SnapLength);
    self->packet_.layers = Decode(self->linkType_, std::span(frame.data, n));
    // The server status query's own datagrams share the game's port: never the player's traffic.
    if (IsServerQueryTraffic(self->packet_.layers)) return;
    if (!self->packetChan_.Send(self->packet_, self->ctx_)) self->cancelled_ = true;
  }

  platform::CaptureHandle& handle_;
  const int linkType_;
  const std::string& device_;
  PacketChan& packetChan_;
  std::stop_token ctx_;
  Packet packet_;
  bool cancelled_ = false;
};

// One process-wide lock over opening devices and compiling filters. Older capture libraries
// compile filters with global parser state, and on Linux opening the netlink pseudo-devices
// (nflog, nfqueue) from several threads at once can block an open for good.
std::mutex& setupLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The link types we listen on: those the decoder reads, less raw IPv4/IPv6 (228, 229). Those
// come from Linux's nfqueue pseudo-device, which only sees what a firewall rule queues to it and
// whose blocking read no break can end, so a Stop would wait on it for good.
bool listenable(int linkType) { return DecodableLinkType(linkType) && linkType != dlt::Ipv4 && linkType != dlt::Ipv6; }

base::Result<platform::CaptureHandle> openDevice(const std::string& device) {
  std::lock_guard lock(setupLock());
  return platform::CaptureHandle::OpenLive(device, SnapLength, false, readTimeoutMs);
}

// The name is looked up before the lock is taken, and the filter names the addresses: a slow
// or silent name service then holds up only this device, never the next run's devices.
base::Status setFilter(platform::CaptureHandle& handle, const std::vector<platform::IpBytes>& hosts,
                       const std::string& device) {
  auto mask = platform::LookupNetmask(device);
  std::uint32_t netmask = mask ? *mask : platform::UnknownNetmask;
  std::lock_guard lock(setupLock());
  return handle.SetFilter(FilterFor(hosts), netmask);
}

std::string ipPart(const platform::IpBytes& ip) {
  return ip.size ? IpText(std::span(ip.bytes.data(), ip.size)) : "<nil>";
}

std::string maskPart(const platform::IpBytes& ip) {
  if (!ip.size) return "<nil>";
  std::string out;
  char hex[3];
  for (std::size_t i = 0; i < ip.size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", ip.bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string FilterExpression() { return "udp and port 27015 and host " + std::string(settings::GameServerHost); }

std::string FilterFor(const std::vector<platform::IpBytes>& hosts) {
  std::string out = "udp and port 27015 and (";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += " or ";
    out += "host " + IpText(std::span(hosts[i].bytes.data(), hosts[i].size));
  }
  return out + ")";
}

std::string DeviceText(const platform::CaptureDevice& device) {
  std::string out = "{";
  out.append(device.name).append(" ").append(device.description).append(" ");
  out.append(std::to_string(device.flags)).append(" [");
  for (std::size_t i = 0; i < device.addresses.size(); ++i) {
    const platform::CaptureAddress& a = device.addresses[i];
    if (i) out.append(" ");
    out.append("{").append(ipPart(a.addr)).append(" ").append(maskPart(a.netmask)).append(" ");
    out.append(ipPart(a.broadaddr)).append(" ").append(ipPart(a.dstaddr)).append("}");
  }
  return out.append("]}");
}

base::Status monitorDevice(std::stop_token ctx, const std::string& device, PacketChan& packetChan) {
  // A run that was stopped while this task waited for the lock opens nothing more.
  if (ctx.stop_requested()) return {};
  auto handle = openDevice(device);
  if (!handle) {
    LOGF("Could not listen on device %s. Error: %s", device.c_str(), handle.error().text.c_str());
    return {};
  }
  // Devices the decoder cannot read (netlink, USB, D-Bus monitors...) cannot carry the game's
  // traffic, and some of them refuse a "udp" filter: skip them like a device that did not open.
  int linkType = handle->Datalink();
  if (!listenable(linkType)) {
    LOGF("Could not listen on device %s. Error: unsupported link type %d", device.c_str(), linkType);
    return {};
  }
  auto hosts = platform::LookupHost(std::string(settings::GameServerHost));
  // Once stopped, a failed lookup is nobody's concern: the user asked for no more capture.
  if (ctx.stop_requested()) return {};
  if (!hosts) return std::unexpected(hosts.error());
  if (base::Status filtered = setFilter(*handle, *hosts, device); !filtered) return filtered;
  LOG_TEXT("Start monitoring packets");
  // The stream ends (the device went away for good, as the library sees it): nothing to log,
  // the handle closes and the other devices go on.
  if (!DeviceReader(*handle, linkType, device, packetChan).Run(ctx)) return {};
  LOG_TEXT("Stop monitoring packets. Context cancelled");
  return {};
}

void MonitorPackets(std::stop_token ctx, std::atomic<bool>& connectionStatus, std::atomic<std::int64_t>& retryIn,
                    base::Redrawable* w) {
  auto devices = platform::FindAllCaptureDevices();
  if (!devices) LOG_FATAL(devices.error().text);

  PacketChan packetChan(packetChanCapacity, base::SystemClock());
  base::WaitGroup running;
  std::vector<std::jthread> tasks;  // declared after the queue: joined before it goes
  tasks.reserve(devices->size() + 1);

  running.Add();
  tasks.emplace_back([&] {
    if (base::Status watched = watchPackets(ctx, packetChan, connectionStatus, retryIn, w); !watched)
      LOG_FATAL(watched.error().text);
    running.Done();
  });
  for (const platform::CaptureDevice& device : *devices) {
    LOGF("Found device: %s\n", DeviceText(device).c_str());
    running.Add();
    tasks.emplace_back([&, name = device.name] {
      if (base::Status monitored = monitorDevice(ctx, name, packetChan); !monitored) {
        // Devices look the name up side by side and fail together: one reports, the process
        // ends with it, and the others wait here meanwhile.
        std::lock_guard lock(setupLock());
        LOGF("Could not set filter on device %s. Error: %s", name.c_str(), monitored.error().text.c_str());
        LOG_FATAL(monitored.error().text);
      }
      running.Done();
    });
  }

  running.Wait();
  LOG_TEXT("Closed all devices");
  packetChan.Close();
}

}  // namespace steam
