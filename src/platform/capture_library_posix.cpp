#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/capture_library_api.h"

namespace platform::pcap {

// Our hand-made records must match the system's (they are shared with the Windows build).
static_assert(sizeof(If) == sizeof(pcap_if_t) && offsetof(If, flags) == offsetof(pcap_if_t, flags));
static_assert(offsetof(If, addresses) == offsetof(pcap_if_t, addresses));
static_assert(sizeof(Addr) == sizeof(pcap_addr_t) && offsetof(Addr, dstaddr) == offsetof(pcap_addr_t, dstaddr));
static_assert(sizeof(BpfProgram) == sizeof(bpf_program));
static_assert(ErrbufSize == PCAP_ERRBUF_SIZE);

base::Result<std::vector<std::string>> LibraryLocations() {
  // Debian and its kin name the same library libpcap.so.0.8.
  return std::vector<std::string>{"libpcap.so.1", "libpcap.so.0.8"};
}

base::Result<void*> OpenLibrary() {
  auto names = LibraryLocations();
  std::string errors;
  for (const std::string& name : *names) {
    if (void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    if (!errors.empty()) errors += "; ";
    const char* why = dlerror();
    errors += why ? why : name;
  }
  return base::Fail(errors);
}

void* Symbol(void* library, const char* name) {
  return dlsym(library, name);
}

// libpcap has no such event here: readers wait on its descriptor.
bool EventsUsable(void*) {
  return false;
}

// Reads that never wait, and a poll on the library's descriptor and an eventfd of our own in
// their place: libpcap on Linux, waiting itself on a device that went down, polls it every
// millisecond for as long as it stays down, and a wait of our own can take longer steps.
std::intptr_t StartWaiting(void* pcap) {
  const Api& api = Loaded();
  if (!api.setnonblock || !api.get_selectable_fd || api.get_selectable_fd(pcap) < 0) return -1;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return -1;
  char errbuf[ErrbufSize] = {};
  if (api.setnonblock(pcap, 1, errbuf) != 0) {
    close(wake);
    return -1;
  }
  return wake;
}

void WakeWaiting(std::intptr_t wake) {
  if (wake < 0) return;
  std::uint64_t one = 1;
  (void)!write(static_cast<int>(wake), &one, sizeof one);
}

void EndWaiting(std::intptr_t wake) {
  if (wake >= 0) close(static_cast<int>(wake));
}

void WaitReady(void* pcap, std::intptr_t wake, int timeoutMs, int, int) {
  if (wake < 0) return;
  pollfd fds[2] = {{Loaded().get_selectable_fd(pcap), POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
  poll(fds, 2, timeoutMs);
}

// libpcap notes a device that went down (and offers a poll timeout for it until it is back).
bool Down(void* pcap, const std::string&, int, DownCheck&) {
  const Api& api = Loaded();
  return api.get_required_select_timeout && api.get_required_select_timeout(pcap) != nullptr;
}

void FrameLengths(const void* header, CaptureFrame& frame) {
  const auto* h = static_cast<const pcap_pkthdr*>(header);
  frame.caplen = h->caplen;
  frame.len = h->len;
}

IpBytes AddressBytes(const Sockaddr* sa) {
  IpBytes out;
  if (!sa) return out;
  if (sa->family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    out.size = 4;
  } else if (sa->family == AF_INET6) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    out.size = 16;
  }
  return out;
}

std::optional<std::vector<IpBytes>> LookupAddresses(const std::string& host) {
  return GetAddrInfo<addrinfo>(host);
}

}  // namespace platform::pcap
