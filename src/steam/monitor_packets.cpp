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
#include "platform/network_device.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"

namespace steam {
namespace {

constexpr int readTimeoutMs = 10;
constexpr std::size_t packetChanCapacity = 100;
constexpr int framesPerRead = 1000;
// A device that is down, or whose reads fail, is read about once a second: it costs nothing,
// and a device that comes back is read again within a second (at once where frames end the
// reader's wait).
constexpr std::chrono::milliseconds downPause{1000};
constexpr std::chrono::milliseconds noLimit{-1};
// The first failed read of a series is tried again soon: most failures pass at once.
constexpr auto readErrorPause = std::chrono::milliseconds(5);

constexpr const char* noDeviceText = "No capture device could be opened; not watching the connection";

// Whether the capture library still lists `device`; a failed listing says nothing, so it counts.
bool listed(const std::string& device) {
  auto devices = platform::FindAllCaptureDevices();
  if (!devices) return true;
  return std::any_of(devices->begin(), devices->end(),
                     [&](const platform::CaptureDevice& d) { return d.name == device; });
}

// Reads one device's frames, decodes each one in the capture library's buffer, and hands the
// player's traffic to the packet queue.
class DeviceReader final : public PacketChan::Queued {
 public:
  enum class Ending { Cancelled, StreamEnded, Gone };

  DeviceReader(platform::CaptureHandle& handle, int linkType, const std::string& device, PacketChan& packetChan,
               const GameTraffic& traffic, base::Clock& clock)
      : handle_(handle),
        linkType_(linkType),
        device_(device),
        packetChan_(packetChan),
        traffic_(traffic),
        clock_(clock) {}

  Ending Run(std::stop_token ctx) {
    // Stop breaks a read or a wait in progress; the library keeps a break that comes between
    // reads for the next one.
    std::stop_callback breakRead(ctx, [this] {
      handle_.BreakLoop();
      std::lock_guard lock(pauseLock_);
      pause_.notify_all();
    });
    bool down = false;     // one line per series of a device that is down...
    bool failing = false;  // ...and one per series of failed reads, not one per retry
    bool queued = false;   // the last read was a full one: more frames may wait
    while (!ctx.stop_requested()) {
      if (!queued) handle_.WaitReady(down ? downPause : noLimit);
      ctx_ = ctx;
      int result = handle_.Dispatch(framesPerRead, onFrame, this);
      if (cancelled_ || ctx.stop_requested()) return Ending::Cancelled;
      if (result == -2) return Ending::StreamEnded;
      if (result < 0) {
        bool first = !failing;
        if (first) LOGF("Could not read from device %s. Error: %s", device_.c_str(), handle_.ErrorText().c_str());
        failing = true;
        queued = false;
        if (!listed(device_)) return Ending::Gone;
        rest(first ? readErrorPause : downPause, ctx);
        continue;
      }
      failing = false;
      bool nowDown = handle_.Down();
      if (nowDown && !down) LOGF("Device %s is down", device_.c_str());
      down = nowDown;
      // While a connection is shown the watchdog reads arrivals only at its ticks: rest, and
      // one resting reader reads every resting reader's device just before each tick, so a
      // steady stream costs one wake-up a second whatever the devices. But first read all that
      // queued up, in one go: a backlog read over several ticks would count as new traffic at
      // each and hold off the silence by seconds.
      const bool drained = queued;
      queued = result == framesPerRead;
      if (!queued && (result > 0 || drained) && !packetChan_.Wanted()) packetChan_.Rest(ctx, *this);
    }
    return Ending::Cancelled;
  }

  // At a tick, in whichever resting reader reads for all: all that queued up on this device. A
  // failed read, a break, the end of the stream and a device that went down are this reader's
  // to see, in its own read.
  bool ReadQueued() override {
    int result = 0;
    do {
      result = handle_.Dispatch(framesPerRead, onFrame, this);
    } while (result == framesPerRead && !cancelled_);
    return result >= 0 && !cancelled_ && !handle_.Down();
  }

 private:
  static void onFrame(void* user, const platform::CaptureFrame& frame) {
    auto* self = static_cast<DeviceReader*>(user);
    if (self->cancelled_) return;
    std::size_t n = std::min<std::size_t>(frame.caplen, SnapLength);
    Decoded decoded = DecodeFrame(self->linkType_, std::span(frame.data, n));
    if (!self->traffic_.Counts(decoded)) return;
    self->packet_.layers = decoded.layers;
    if (!self->packetChan_.Send(self->packet_, self->ctx_)) self->cancelled_ = true;
  }

  void rest(base::Duration period, std::stop_token ctx) {
    const base::TimePoint until = clock_.Now() + period;
    std::unique_lock lock(pauseLock_);
    while (!ctx.stop_requested() && clock_.Now() < until) clock_.WaitUntil(pause_, lock, until);
  }

  platform::CaptureHandle& handle_;
  const int linkType_;
  const std::string& device_;
  PacketChan& packetChan_;
  const GameTraffic& traffic_;
  base::Clock& clock_;
  std::stop_token ctx_;
  Packet packet_;
  bool cancelled_ = false;
  std::mutex pauseLock_;
  std::condition_variable_any pause_;
};

// One process-wide lock over opening devices and compiling filters. Older capture libraries
// compile filters with global parser state, and opening the netlink pseudo-devices (nflog,
// nfqueue: left out on Linux, but Wine's wpcap lists the host's) from several threads at once
// can block an open for good.
std::mutex& setupLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The link types we listen on: those the decoder reads, less raw IPv4/IPv6 (228, 229). Those
// come from Linux's nfqueue pseudo-device, which only sees what a firewall rule queues to it and
// whose blocking read no break can end, so a Stop would wait on it for good. The Linux build
// never opens it; the Windows build under Wine is offered the host's.
bool listenable(int linkType) {
  return DecodableLinkType(linkType) && linkType != dlt::Ipv4 && linkType != dlt::Ipv6;
}

base::Result<platform::CaptureHandle> openDevice(const std::string& device) {
  std::lock_guard lock(setupLock());
  return platform::CaptureHandle::OpenLive(device, SnapLength, false, readTimeoutMs);
}

// The name was looked up before, without the lock, and the filter names the addresses: a slow
// or silent name service then holds up only its own run, never the next run's devices.
base::Status setFilter(platform::CaptureHandle& handle, const std::string& expression, const std::string& device) {
  auto mask = platform::LookupNetmask(device);
  std::uint32_t netmask = mask ? *mask : platform::UnknownNetmask;
  std::lock_guard lock(setupLock());
  return handle.SetFilter(expression, netmask);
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

// The devices to capture on. The others are each logged once and never opened: the capture
// library's pseudo-devices (a message bus, netfilter queues, USB and Bluetooth monitors) carry
// no network traffic, and opening some of them has effects of its own.
std::vector<platform::CaptureDevice> networkDevices(std::vector<platform::CaptureDevice> all) {
  std::erase_if(all, [](const platform::CaptureDevice& device) {
    if (platform::IsNetworkDevice(device.name)) return false;
    LOGF("Not a network device: %s", device.name.c_str());
    return true;
  });
  return all;
}

}  // namespace

void RunFilter::Resolve(const std::string& host, const std::atomic<std::uint16_t>* queryPort) {
  auto hosts = platform::LookupHost(host);
  base::Result<Resolved> outcome = std::unexpected(base::Error{});
  if (hosts) {
    outcome = Resolved{FilterFor(*hosts), GameTraffic(*hosts, queryPort)};
  } else {
    outcome = std::unexpected(hosts.error());
  }
  std::lock_guard lock(m_);
  resolved_.emplace(std::move(outcome));
  done_.notify_all();
}

const base::Result<RunFilter::Resolved>* RunFilter::Wait(std::stop_token ctx) {
  std::unique_lock lock(m_);
  if (!done_.wait(lock, ctx, [&] { return resolved_.has_value(); })) return nullptr;
  return &*resolved_;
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

base::Result<bool> monitorDevice(std::stop_token ctx, const std::string& device, PacketChan& packetChan,
                                 RunFilter& filter, base::Clock& clock) {
  // A run that was stopped while this task waited for the lock opens nothing more.
  if (ctx.stop_requested()) return false;
  auto handle = openDevice(device);
  if (!handle) {
    LOGF("Could not listen on device %s. Error: %s", device.c_str(), handle.error().text.c_str());
    return false;
  }
  // Devices the decoder cannot read (netlink, USB, D-Bus monitors...) cannot carry the game's
  // traffic, and some of them refuse a "udp" filter: skip them like a device that did not open.
  int linkType = handle->Datalink();
  if (!listenable(linkType)) {
    LOGF("Could not listen on device %s. Error: unsupported link type %d", device.c_str(), linkType);
    return false;
  }
  const base::Result<RunFilter::Resolved>* resolved = filter.Wait(ctx);
  // Once stopped, a failed lookup is nobody's concern: the user asked for no more capture.
  if (!resolved || ctx.stop_requested()) return false;
  if (!*resolved) return std::unexpected((*resolved).error());
  if (base::Status filtered = setFilter(*handle, (*resolved)->expression, device); !filtered)
    return std::unexpected(filtered.error());
  LOG_TEXT("Start monitoring packets");
  packetChan.Capturing();
  switch (DeviceReader(*handle, linkType, device, packetChan, (*resolved)->traffic, clock).Run(ctx)) {
    case DeviceReader::Ending::Cancelled: LOG_TEXT("Stop monitoring packets. Context cancelled"); break;
    case DeviceReader::Ending::StreamEnded:
      // The device went away for good, as the library sees it: the handle closes and the
      // other devices go on.
      break;
    case DeviceReader::Ending::Gone: LOGF("Device %s is gone; closed it", device.c_str()); break;
  }
  return true;
}

base::Status MonitorPackets(std::stop_token ctx, RunStatus& status, base::Redrawable* w, RunParts parts) {
  auto all = platform::FindAllCaptureDevices();
  if (!all) return std::unexpected(base::Of(base::Part::Capture, all.error()));
  const std::vector<platform::CaptureDevice> devices = networkDevices(std::move(*all));
  // Without capture the watchdog would see only silence and ask a client that may well be
  // connected to reconnect every 31 s.
  if (devices.empty()) return std::unexpected(base::Error{noDeviceText, base::Part::Capture});

  // The run's tasks stop on the caller's cancellation, or on the first failure of one of them.
  std::stop_source run;
  std::stop_callback cancelled(ctx, [&run] { run.request_stop(); });
  std::mutex failureLock;
  std::optional<base::Error> failure;
  auto fail = [&](base::Error error) {
    {
      std::lock_guard lock(failureLock);
      if (!failure) failure = std::move(error);
    }
    run.request_stop();
  };

  base::Clock& clock = *parts.clock;
  PacketChan packetChan(packetChanCapacity, clock);
  auto filter = std::make_shared<RunFilter>();
  base::WaitGroup running;
  std::atomic<std::size_t> notCapturing{devices.size()};  // devices that ended without capturing
  std::vector<std::jthread> tasks;                        // declared after the queue and filter: joined before they go
  tasks.reserve(devices.size() + 1);

  running.Add();
  tasks.emplace_back([&, stop = run.get_token()] {
    if (base::Status watched = watchPackets(stop, packetChan, status, w, parts); !watched) fail(watched.error());
    running.Done();
  });
  for (const platform::CaptureDevice& device : devices) {
    LOGF("Found device: %s\n", DeviceText(device).c_str());
    running.Add();
    tasks.emplace_back([&, name = device.name, stop = run.get_token()] {
      base::Result<bool> captured = monitorDevice(stop, name, packetChan, *filter, clock);
      if (!captured) {
        // Every device gets the same failed lookup at once: the first one reports it.
        std::lock_guard lock(setupLock());
        if (!stop.stop_requested()) {
          LOGF("Could not set filter on device %s. Error: %s", name.c_str(), captured.error().text.c_str());
          fail(base::Of(base::Part::Capture, captured.error()));
        }
      } else if (!*captured && --notCapturing == 0 && !stop.stop_requested()) {
        fail(base::Error{noDeviceText, base::Part::Capture});
      }
      running.Done();
    });
  }
  // Detached: the lookup cannot be broken off, and a stopped run must not wait for it.
  std::thread([filter, host = parts.host, port = parts.query ? &parts.query->LocalPort() : nullptr] {
    filter->Resolve(host, port);
  }).detach();

  running.Wait();
  LOG_TEXT("Closed all devices");
  packetChan.Close();
  std::lock_guard lock(failureLock);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace steam
