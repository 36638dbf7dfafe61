#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/capture_library_api.h"
#include "platform/paths.h"
#include "platform/win32_util.h"

namespace platform::pcap {
namespace {

// WinPcap's packet header: struct timeval is two 32-bit longs on Windows.
struct PacketHeader {
  std::int32_t tv_sec;
  std::int32_t tv_usec;
  std::uint32_t caplen;
  std::uint32_t len;
};

// Winsock's families and layouts (sockaddr_in: address at 4; sockaddr_in6: address at 8).
constexpr std::uint16_t familyInet = 2;
constexpr std::uint16_t familyInet6 = 23;

}  // namespace

base::Result<std::vector<std::string>> LibraryLocations() {
  auto system = SystemDirectory();
  if (!system) return std::unexpected(system.error());
  // Npcap keeps its WinPcap-compatible copy in a subfolder.
  return std::vector<std::string>{JoinPath(JoinPath(*system, "Npcap"), "wpcap.dll"), JoinPath(*system, "wpcap.dll")};
}

base::Result<void*> OpenLibrary() {
  auto locations = LibraryLocations();
  if (!locations) return std::unexpected(locations.error());
  std::string errors;
  for (const std::string& path : *locations) {
    // The library's own dependencies (Packet.dll) come from its folder or System32, never from
    // the executable's folder or the working directory, where a download could have put one.
    if (HMODULE library = LoadLibraryExW(win32::Widen(path).c_str(), nullptr,
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      return library;
    }
    DWORD code = GetLastError();
    if (!errors.empty()) errors += "; ";
    errors += path + ": " + win32::ErrorText(code);
  }
  return base::Fail(errors);
}

void* Symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// WinPcap and Npcap reads wait themselves, up to the read timeout.
std::intptr_t StartWaiting(void*) { return -1; }
void WakeWaiting(std::intptr_t) {}
void EndWaiting(std::intptr_t) {}
void WaitReady(void*, std::intptr_t, int) {}

void FrameLengths(const void* header, CaptureFrame& frame) {
  const auto* h = static_cast<const PacketHeader*>(header);
  frame.caplen = h->caplen;
  frame.len = h->len;
}

IpBytes AddressBytes(const Sockaddr* sa) {
  IpBytes out;
  if (!sa) return out;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(sa);
  if (sa->family == familyInet) {
    std::memcpy(out.bytes.data(), raw + 4, 4);
    out.size = 4;
  } else if (sa->family == familyInet6) {
    std::memcpy(out.bytes.data(), raw + 8, 16);
    out.size = 16;
  }
  return out;
}

std::optional<std::vector<IpBytes>> LookupAddresses(const std::string& host) {
  if (!win32::StartWinsock()) return std::nullopt;
  return GetAddrInfo<addrinfo>(host);
}

}  // namespace platform::pcap
