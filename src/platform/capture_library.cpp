/*
 * Loads the capture library once per process into a table of entry points, and wraps it for device
 * listing, netmask and host lookup, and live capture. Load publishes the table through an atomic
 * pointer; Loaded reads it back unchecked, since a CaptureHandle exists only after OpenLive has
 * loaded it. A handle pairs the library's handle with a platform wake value: Dispatch reads frames
 * through a trampoline, WaitReady waits between reads, and BreakLoop ends both.
 */
#include "platform/capture_library.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "platform/capture_library_api.h"

namespace platform {
namespace pcap {
namespace {

std::atomic<const Api*> loaded{nullptr};

// Stores the symbol in `slot` and records only the first name not found, so the error names the
// earliest missing required entry point.
template <class F>
bool find(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(Symbol(library, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

}  // namespace

// Double-checked: once the table is published, the first check skips the lock. The second check,
// under the mutex, keeps two threads that both saw null from each loading and publishing a table.
base::Result<const Api*> Load() {
  if (const Api* api = loaded.load(std::memory_order_acquire)) return api;
  static std::mutex loading;
  std::lock_guard lock(loading);
  if (const Api* api = loaded.load(std::memory_order_acquire)) return api;
  auto library = OpenLibrary();
  if (!library) return std::unexpected(library.error());
  auto* api = new Api{};  // kept for the life of the process, like the library
  std::string missing;
  find(*library, "pcap_findalldevs", api->findalldevs, missing);
  find(*library, "pcap_freealldevs", api->freealldevs, missing);
  find(*library, "pcap_open_live", api->open_live, missing);
  find(*library, "pcap_lookupnet", api->lookupnet, missing);
  find(*library, "pcap_compile", api->compile, missing);
  find(*library, "pcap_setfilter", api->setfilter, missing);
  find(*library, "pcap_freecode", api->freecode, missing);
  find(*library, "pcap_geterr", api->geterr, missing);
  find(*library, "pcap_datalink", api->datalink, missing);
  find(*library, "pcap_dispatch", api->dispatch, missing);
  find(*library, "pcap_breakloop", api->breakloop, missing);
  find(*library, "pcap_close", api->close, missing);
  // Entry points from here on go into `optional`, which is never reported. A library without them
  // still loads, their slots stay null from Api{}, and callers test them before use.
  std::string optional;
  find(*library, "pcap_setnonblock", api->setnonblock, optional);
  find(*library, "pcap_get_selectable_fd", api->get_selectable_fd, optional);
  find(*library, "pcap_get_required_select_timeout", api->get_required_select_timeout, optional);
  find(*library, "pcap_lib_version", api->lib_version, optional);
  if (EventsUsable(*library)) {
    find(*library, "pcap_getevent", api->getevent, optional);
    find(*library, "pcap_setmintocopy", api->setmintocopy, optional);
  }
  // Any missing required entry point discards the table and reports the first one, e.g. "the
  // capture library has no pcap_breakloop". Nothing is published, so the next call tries again.
  if (!missing.empty()) {
    delete api;
    return base::Fail("the capture library has no " + missing);
  }
  // Which library (Npcap, WinPcap, Win10Pcap, the system's libpcap) answers for capture.
  LOGF("Capture library: %s", api->lib_version ? api->lib_version() : "(no version given)");
  // The release store pairs with the acquire loads in Load and Loaded, so a thread that sees the
  // pointer also sees every filled slot.
  loaded.store(api, std::memory_order_release);
  return api;
}

const Api& Loaded() {
  return *loaded.load(std::memory_order_acquire);
}

}  // namespace pcap

// Copies the library's linked device list into owned vectors before freeing it, and turns null
// names and descriptions into empty strings. Addresses whose address or netmask is absent or is
// neither IPv4 nor IPv6 are dropped.
base::Result<std::vector<CaptureDevice>> FindAllCaptureDevices() {
  auto api = pcap::Load();
  if (!api) return std::unexpected(api.error());
  char errbuf[pcap::ErrbufSize] = {};
  pcap::If* all = nullptr;
  if ((*api)->findalldevs(&all, errbuf) != 0) return base::Fail(errbuf);
  std::vector<CaptureDevice> devices;
  for (pcap::If* d = all; d; d = d->next) {
    CaptureDevice& device = devices.emplace_back();
    device.name = d->name ? d->name : "";
    device.description = d->description ? d->description : "";
    device.flags = d->flags;
    for (pcap::Addr* a = d->addresses; a; a = a->next) {
      CaptureAddress address{pcap::AddressBytes(a->addr), pcap::AddressBytes(a->netmask),
                             pcap::AddressBytes(a->broadaddr), pcap::AddressBytes(a->dstaddr)};
      if (address.addr.size == 0 || address.netmask.size == 0) continue;
      device.addresses.push_back(address);
    }
  }
  (*api)->freealldevs(all);
  return devices;
}

base::Result<std::uint32_t> LookupNetmask(const std::string& device) {
  auto api = pcap::Load();
  if (!api) return std::unexpected(api.error());
  char errbuf[pcap::ErrbufSize] = {};
  std::uint32_t net = 0;
  std::uint32_t mask = 0;
  if ((*api)->lookupnet(device.c_str(), &net, &mask, errbuf) != 0) return base::Fail(errbuf);
  return mask;
}

// Keeps the first of each distinct address and drops other families (size 0). A resolver answer of
// A, A, B gives A, B; an answer with nothing usable fails like an unknown name.
base::Result<std::vector<IpBytes>> LookupHost(const std::string& host) {
  auto found = pcap::LookupAddresses(host);
  if (!found) return base::Fail("unknown host '" + host + "'");
  std::vector<IpBytes> unique;
  for (const IpBytes& a : *found) {
    auto same = [&](const IpBytes& b) { return b.size == a.size && b.bytes == a.bytes; };
    if (a.size && std::none_of(unique.begin(), unique.end(), same)) unique.push_back(a);
  }
  if (unique.empty()) return base::Fail("unknown host '" + host + "'");
  return unique;
}

base::Result<CaptureHandle> CaptureHandle::OpenLive(const std::string& device, int snaplen, bool promisc,
                                                    int timeoutMs) {
  auto api = pcap::Load();
  if (!api) return std::unexpected(api.error());
  char errbuf[pcap::ErrbufSize] = {};
  void* p = (*api)->open_live(device.c_str(), snaplen, promisc ? 1 : 0, timeoutMs, errbuf);
  if (!p) return base::Fail(errbuf);
  return CaptureHandle(p, pcap::StartWaiting(p), device, timeoutMs);
}

// Closes this handle's own capture first, then takes the other's and leaves the other with pcap_
// null and wake -1, so its destructor closes no library handle. The move constructor runs this on
// a fresh object whose pcap_ is null.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    close();
    pcap_ = std::exchange(other.pcap_, nullptr);
    wake_ = std::exchange(other.wake_, -1);
    device_ = std::move(other.device_);
    timeoutMs_ = other.timeoutMs_;
    lastRead_ = other.lastRead_;
    downCheck_ = other.downCheck_;
  }
  return *this;
}

CaptureHandle::~CaptureHandle() {
  close();
}

// Resets both fields, so a later close, such as the destructor's, does not close the library
// handle again.
void CaptureHandle::close() {
  if (pcap_) pcap::Loaded().close(pcap_);
  pcap::EndWaiting(wake_);
  pcap_ = nullptr;
  wake_ = -1;
}

// A negative timeout becomes -1, meaning no limit; any other is narrowed to int milliseconds, e.g.
// 1500ms gives 1500.
void CaptureHandle::WaitReady(std::chrono::milliseconds timeout) {
  pcap::WaitReady(pcap_, wake_, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()), timeoutMs_, lastRead_);
}

bool CaptureHandle::Down() {
  return pcap::Down(pcap_, device_, lastRead_, downCheck_);
}

int CaptureHandle::Datalink() {
  return pcap::Loaded().datalink(pcap_);
}

// The compiled program is freed after setfilter whether or not that call succeeded. After a failed
// compile there is nothing to free.
base::Status CaptureHandle::SetFilter(const std::string& expression, std::uint32_t netmask) {
  const pcap::Api& api = pcap::Loaded();
  pcap::BpfProgram program{};
  if (api.compile(pcap_, &program, expression.c_str(), 1, netmask) != 0) return base::Fail(api.geterr(pcap_));
  int set = api.setfilter(pcap_, &program);
  api.freecode(&program);
  if (set != 0) return base::Fail(api.geterr(pcap_));
  return {};
}

namespace {

struct DispatchTarget {
  CaptureHandle::FrameHandler handler;
  void* user;
};

void onFrame(std::uint8_t* user, const void* header, const std::uint8_t* data) {
  const auto* target = reinterpret_cast<const DispatchTarget*>(user);
  CaptureFrame frame;
  pcap::FrameLengths(header, frame);
  frame.data = data;
  target->handler(target->user, frame);
}

}  // namespace

// The target lives on the stack only for this call, which is why frames are valid only during the
// handler. The result is kept for WaitReady and Down.
int CaptureHandle::Dispatch(int count, FrameHandler handler, void* user) {
  DispatchTarget target{handler, user};
  lastRead_ = pcap::Loaded().dispatch(pcap_, count, onFrame, reinterpret_cast<std::uint8_t*>(&target));
  return lastRead_;
}

std::string CaptureHandle::ErrorText() {
  return pcap::Loaded().geterr(pcap_);
}

// breakloop stops a dispatch and the wake ends a wait in WaitReady, so a reader blocked in either
// one returns.
void CaptureHandle::BreakLoop() {
  pcap::Loaded().breakloop(pcap_);
  pcap::WakeWaiting(wake_);
}

}  // namespace platform
