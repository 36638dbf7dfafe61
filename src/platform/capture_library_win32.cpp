#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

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

// Wine's own wpcap.dll exports pcap_getevent and pcap_setmintocopy as stubs that end the
// process when called. Its DLLs carry this mark after their DOS header; a real library does not.
bool EventsUsable(void* library) {
  static constexpr char wineBuiltin[] = "Wine builtin DLL";
  return std::memcmp(static_cast<const char*>(library) + 0x40, wineBuiltin, sizeof wineBuiltin - 1) != 0;
}

namespace {

// What a reader waits on between reads that never wait: `wake`, which BreakLoop sets
// (manual-reset: it stays set, like a break that comes between reads), and, where the library
// has one, its event that frames are there.
struct Waiter {
  HANDLE wake;
  HANDLE frames;  // the library's own: not ours to close
  bool wokenByFrames = false;
};

Waiter* waiterOf(std::intptr_t wake) {
  return reinterpret_cast<Waiter*>(wake);
}

}  // namespace

// Reads that never wait, and a wait of our own between them. A read that waits inside the
// library cannot be told to wait longer on a device that is down, and Wine's wpcap, reading
// through the host's libpcap, polls a device that is down every millisecond there. Where the
// library offers its event, a reader sleeps until a frame comes (one frame is enough to set
// it); elsewhere its reads are paced by the read timeout.
std::intptr_t StartWaiting(void* pcap) {
  const Api& api = Loaded();
  if (!api.setnonblock) return -1;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) return -1;
  char errbuf[ErrbufSize] = {};
  if (api.setnonblock(pcap, 1, errbuf) != 0) {
    CloseHandle(wake);
    return -1;
  }
  HANDLE frames = nullptr;
  if (api.getevent && api.setmintocopy && api.setmintocopy(pcap, 1) == 0) frames = api.getevent(pcap);
  return reinterpret_cast<std::intptr_t>(new Waiter{wake, frames});
}

void WakeWaiting(std::intptr_t wake) {
  if (wake != -1) SetEvent(waiterOf(wake)->wake);
}

void EndWaiting(std::intptr_t wake) {
  if (wake == -1) return;
  CloseHandle(waiterOf(wake)->wake);
  delete waiterOf(wake);
}

// The library's event is not looked at by a wait with a limit (a device that is down), nor
// right after it woke a read that found nothing: an event that stays set must not make the
// reader spin.
void WaitReady(void*, std::intptr_t wake, int timeoutMs, int readTimeoutMs, int lastRead) {
  if (wake == -1) return;
  Waiter& w = *waiterOf(wake);
  const bool emptyWake = std::exchange(w.wokenByFrames, false) && lastRead == 0;
  if (w.frames && timeoutMs < 0 && !emptyWake) {
    const HANDLE both[] = {w.wake, w.frames};
    w.wokenByFrames = WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
    return;
  }
  WaitForSingleObject(w.wake, static_cast<DWORD>(timeoutMs < 0 ? readTimeoutMs : timeoutMs));
}

namespace {

// The adapter's GUID in a device name such as "\Device\NPF_{4A2D...}".
std::optional<GUID> adapterGuid(const std::string& device) {
  std::size_t open = device.find('{');
  if (open == std::string::npos) return std::nullopt;
  unsigned v[11];
  char close = 0;
  if (std::sscanf(device.c_str() + open, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &close) != 12 ||
      close != '}')
    return std::nullopt;
  GUID guid{v[0], static_cast<unsigned short>(v[1]), static_cast<unsigned short>(v[2]), {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(v[3 + i]);
  return guid;
}

// Whether the adapter says it is not operational (disabled, cable out, taken down). A device
// without an adapter GUID (Npcap's loopback) or one that cannot be looked up counts as up.
bool adapterDown(const std::string& device) {
  auto guid = adapterGuid(device);
  if (!guid) return false;
  MIB_IF_ROW2 row{};
  if (ConvertInterfaceGuidToLuid(&*guid, &row.InterfaceLuid) != NO_ERROR) return false;
  if (GetIfEntry2(&row) != NO_ERROR) return false;
  return row.OperStatus != IfOperStatusUp;
}

}  // namespace

// Looked at once a second at most, and only while reads come back empty: a device that has
// frames is up.
bool Down(void*, const std::string& device, int lastRead, DownCheck& check) {
  if (lastRead != 0) return check.down = false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= check.next) {
    check.next = now + std::chrono::seconds(1);
    check.down = adapterDown(device);
  }
  return check.down;
}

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
