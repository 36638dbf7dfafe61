#pragma once
// The connection monitor: live capture of the game server's traffic on every device, fanned
// into one queue that the watchdog turns into the connection status and reconnect attempts.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/redraw.h"
#include "base/settings.h"
#include "platform/capture_library.h"
#include "steam/decoder.h"
#include "steam/game_traffic.h"
#include "steam/packet_chan.h"
#include "steam/run_status.h"
#include "steam/server_query.h"
#include "steam/watch_packets.h"

namespace steam {

// Runs one monitoring run until `ctx` is cancelled and every task it started has ended. Its
// watchdog writes `status`; `w` may be null.
// Captures on the network devices of the capture library's list (platform::IsNetworkDevice);
// each other device gets one "Not a network device" line and no "Found device" line.
// Returns the failure that ends the program: no device list, no network device that opens, a
// filter that cannot be set (each a Capture one), a reconnect request whose launcher cannot
// start (a Launcher one). The run's other tasks are stopped and have ended by then. Success once
// cancelled.
// Left running: the name lookup of the server's host (in the capture filter), which waits on the
// name service as long as that takes and cannot be broken off. It holds only the run's filter.
base::Status MonitorPackets(std::stop_token ctx, RunStatus& status, base::Redrawable* w, RunParts parts = {});

// The run's capture filter: the server's name, resolved once for the run while its devices open.
class RunFilter {
 public:
  // Looks `host` up (this may take as long as the name service does) and hands the outcome to
  // the devices that wait for it.
  void Resolve(const std::string& host, const std::atomic<std::uint16_t>* queryPort);

  struct Resolved {
    std::string expression;  // FilterFor the addresses
    GameTraffic traffic;
  };
  // Waits for Resolve; null when `ctx` is cancelled first.
  const base::Result<Resolved>* Wait(std::stop_token ctx);

 private:
  std::mutex m_;
  std::condition_variable_any done_;
  std::optional<base::Result<Resolved>> resolved_;
};

// The capture loop of one device, in the caller's thread: opens it, installs the run's filter,
// and hands the player's traffic to `packetChan` until `ctx` is cancelled, its stream ends or the
// device is gone. True once it captured; false for a device that could not be opened (logged and
// skipped) or a run cancelled first. The one failure returned is the filter's (the game server's
// name lookup included), which the caller reports.
base::Result<bool> monitorDevice(std::stop_token ctx, const std::string& device, PacketChan& packetChan,
                                 RunFilter& filter, base::Clock& clock);

// The device entry as the "Found device" line writes it: {name description flags [{addr netmask
// broadaddr dstaddr} ...]}, netmasks in hexadecimal, absent parts as "<nil>".
std::string DeviceText(const platform::CaptureDevice& device);

}  // namespace steam
