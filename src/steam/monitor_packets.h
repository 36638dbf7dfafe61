#pragma once
// The connection monitor: live capture of the game server's traffic on every device, fanned
// into one queue that the watchdog turns into the connection status and reconnect attempts.
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/redraw.h"
#include "platform/capture_library.h"
#include "steam/decoder.h"
#include "steam/packet_chan.h"

namespace steam {

// Runs one monitoring run until `ctx` is cancelled and every task it started has ended.
// `connectionStatus` and `retryIn` (nanoseconds) belong to the screen; `w` may be null.
// The monitor task's failures end the process here, with status 1: no device list, a filter
// that cannot be set, a reconnect attempt whose launcher cannot start.
void MonitorPackets(std::stop_token ctx, std::atomic<bool>& connectionStatus, std::atomic<std::int64_t>& retryIn,
                    base::Redrawable* w);

// The capture loop of one device, in the caller's thread: opens it, installs the filter, and
// hands its decoded frames to `packetChan` until `ctx` is cancelled or its stream ends. A device
// that cannot be opened is logged and skipped; the one failure returned is the filter's (the
// game server's name lookup included), which the caller reports.
base::Status monitorDevice(std::stop_token ctx, const std::string& device, PacketChan& packetChan);

// "udp and port 27015 and host " followed by the game server's host name.
std::string FilterExpression();

// The filter as compiled: FilterExpression with the host name replaced by its addresses.
std::string FilterFor(const std::vector<platform::IpBytes>& hosts);

// The device entry as the "Found device" line writes it: {name description flags [{addr netmask
// broadaddr dstaddr} ...]}, netmasks in hexadecimal, absent parts as "<nil>".
std::string DeviceText(const platform::CaptureDevice& device);

}  // namespace steam
