#pragma once
// Live packet capture through libpcap (wpcap.dll on Windows), loaded when first needed. A failed
// load is not remembered: the next call tries again, so a library installed meanwhile is found.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network byte order; size 0 means absent.
struct IpBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
};

struct CaptureAddress {
  IpBytes addr;
  IpBytes netmask;
  IpBytes broadaddr;
  IpBytes dstaddr;
};

struct CaptureDevice {
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
  // Only IPv4 and IPv6 addresses that have a netmask.
  std::vector<CaptureAddress> addresses;
};

// pcap_findalldevs.
base::Result<std::vector<CaptureDevice>> FindAllCaptureDevices();

// The netmask of `device` for filter compilation (pcap_lookupnet), in network byte order.
base::Result<std::uint32_t> LookupNetmask(const std::string& device);

// The IPv4 and IPv6 addresses of `host`, without duplicates. Looked up here rather than by the
// filter compiler, so that a slow name service holds up no lock; the error text is the one
// the filter compiler gives for a name it cannot resolve.
base::Result<std::vector<IpBytes>> LookupHost(const std::string& host);

// libpcap's value for a netmask that could not be determined.
inline constexpr std::uint32_t UnknownNetmask = 0xffffffff;

// One frame as the library hands it out: valid only during the handler's call.
struct CaptureFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t caplen = 0;  // bytes present at `data`
  std::uint32_t len = 0;     // length on the wire
};

// What a platform keeps between two looks at whether a device is down.
struct DownCheck {
  std::chrono::steady_clock::time_point next{};
  bool down = false;
};

// An open live capture; closed by the destructor. Reads belong to one thread at a time;
// BreakLoop may be called from any thread.
class CaptureHandle {
 public:
  // pcap_open_live.
  static base::Result<CaptureHandle> OpenLive(const std::string& device, int snaplen, bool promisc, int timeoutMs);

  CaptureHandle(CaptureHandle&& other) noexcept { *this = std::move(other); }
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // pcap_datalink: a DLT_ value.
  int Datalink();
  // Compiles `expression` (optimised) and installs it; the error text is pcap_geterr's.
  base::Status SetFilter(const std::string& expression, std::uint32_t netmask);
  // pcap_dispatch: waits for the first frame (up to the read timeout where the platform
  // honours it), then hands `handler` up to `count` frames of what the library holds. `count`
  // must be positive: Wine's wpcap reads nothing for libpcap's "all" (-1). The result: the
  // number of frames, 0 on a timeout, -2 after BreakLoop (or no more frames), other negative
  // values an error (ErrorText).
  using FrameHandler = void (*)(void* user, const CaptureFrame& frame);
  int Dispatch(int count, FrameHandler handler, void* user);
  // Waits until Dispatch has something to hand out (frames, an error, a break), up to `timeout`
  // (negative: no limit), or until BreakLoop. Where the library has nothing to wait on
  // (Windows without the library's event), a wait without limit lasts the read timeout.
  void WaitReady(std::chrono::milliseconds timeout);
  // Whether the device is down, after a read (a device that is down has no frames, so it is
  // waited for in long steps): libpcap on Linux says so itself; on Windows the adapter's
  // operational state tells, looked at about once a second while reads come back empty.
  bool Down();
  // pcap_geterr: the text of the last error on this handle.
  std::string ErrorText();
  // pcap_breakloop: makes a dispatch in progress (or the next one) return -2.
  void BreakLoop();

 private:
  CaptureHandle(void* pcap, std::intptr_t wake, std::string device, int timeoutMs)
      : pcap_(pcap), wake_(wake), device_(std::move(device)), timeoutMs_(timeoutMs) {}
  void close();
  void* pcap_ = nullptr;
  std::intptr_t wake_ = -1;  // what BreakLoop signals to end a WaitReady; -1 for none
  std::string device_;
  int timeoutMs_ = 0;
  int lastRead_ = 0;  // what the last Dispatch returned
  DownCheck downCheck_;
};

}  // namespace platform
