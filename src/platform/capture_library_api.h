#pragma once
// Between capture_library.cpp and the per-platform loader: the few libpcap entry points we
// call, declared by hand because wpcap.dll is loaded at run time and ships no import library.
// The records below have the same layout on 64-bit Linux and 64-bit Windows; the packet
// header and the address families do not, so the loaders translate those.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/capture_library.h"

namespace platform::pcap {

struct Sockaddr {
  std::uint16_t family;
  // Followed by the family's own layout.
};

struct Addr {
  Addr* next;
  Sockaddr* addr;
  Sockaddr* netmask;
  Sockaddr* broadaddr;
  Sockaddr* dstaddr;
};

struct If {
  If* next;
  char* name;
  char* description;
  Addr* addresses;
  std::uint32_t flags;
};

struct BpfProgram {
  unsigned int bf_len;
  void* bf_insns;
};

inline constexpr int ErrbufSize = 256;

struct Api {
  int (*findalldevs)(If**, char*);
  void (*freealldevs)(If*);
  void* (*open_live)(const char*, int, int, int, char*);
  int (*lookupnet)(const char*, std::uint32_t*, std::uint32_t*, char*);
  int (*compile)(void*, BpfProgram*, const char*, int, std::uint32_t);
  int (*setfilter)(void*, BpfProgram*);
  void (*freecode)(BpfProgram*);
  char* (*geterr)(void*);
  int (*datalink)(void*);
  int (*dispatch)(void*, int count, void (*handler)(std::uint8_t* user, const void* header, const std::uint8_t* data),
                  std::uint8_t* user);
  void (*breakloop)(void*);
  void (*close)(void*);
  // Only where the library has them (libpcap 1.9 and later): reads that never wait, the
  // descriptor to wait on instead, and whether the library has seen the device go down.
  int (*setnonblock)(void*, int, char*);
  int (*get_selectable_fd)(void*);
  const void* (*get_required_select_timeout)(void*);
  // Where the library has it: its name and version, and (WinPcap, Npcap) the event that is set
  // when frames are there and the amount of data that sets it.
  const char* (*lib_version)();
  void* (*getevent)(void*);
  int (*setmintocopy)(void*, int);
};

// The loaded library; on failure the next call loads again.
base::Result<const Api*> Load();

// The library is loaded whenever a handle exists.
const Api& Loaded();

// Per platform: where the library is looked for, in the order it is tried. Windows: full paths
// in the system directory, Npcap's WinPcap-compatible copy first (the process runs elevated, so
// neither its own nor the current folder may supply the library); elsewhere the library's names.
// The loader and the driver step's check both take them from here.
base::Result<std::vector<std::string>> LibraryLocations();

// Per platform: opens the library from the first of LibraryLocations() that loads, and finds
// its symbols.
base::Result<void*> OpenLibrary();
void* Symbol(void* library, const char* name);
// Per platform: whether the library's pcap_getevent and pcap_setmintocopy, when it exports
// them, can be called.
bool EventsUsable(void* library);

// Per platform: makes a new handle's reads return at once and gives what BreakLoop signals to
// end a WaitReady, or -1 where reads keep waiting inside the library and WaitReady returns at
// once.
std::intptr_t StartWaiting(void* pcap);
void WakeWaiting(std::intptr_t wake);
void EndWaiting(std::intptr_t wake);
// Waits for the handle's descriptor or the library's event (where it has one) or `wake`, up to
// `timeoutMs` (negative: no limit; with neither, `readTimeoutMs`). `lastRead` is what the last
// read returned.
void WaitReady(void* pcap, std::intptr_t wake, int timeoutMs, int readTimeoutMs, int lastRead);
// Whether `device` is down, after a read that returned `lastRead`.
bool Down(void* pcap, const std::string& device, int lastRead, DownCheck& check);

// Reads caplen and len from the platform's packet header.
void FrameLengths(const void* header, CaptureFrame& frame);

// getaddrinfo for any family; the addresses in the order the resolver gives them.
std::optional<std::vector<IpBytes>> LookupAddresses(const std::string& host);

// The address of an IPv4 or IPv6 socket address of this platform; size 0 for other families.
IpBytes AddressBytes(const Sockaddr* sa);

// getaddrinfo for any family, written once for both platforms' headers (their addrinfo records
// order their fields differently); the calls are found where the platform file instantiates it.
template <class AddrInfo>
std::optional<std::vector<IpBytes>> GetAddrInfo(const std::string& host) {
  AddrInfo hints{};
  hints.ai_family = 0;    // AF_UNSPEC
  hints.ai_socktype = 1;  // SOCK_STREAM
  AddrInfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<IpBytes> out;
  for (const AddrInfo* a = list; a; a = a->ai_next)
    out.push_back(AddressBytes(reinterpret_cast<const Sockaddr*>(a->ai_addr)));
  freeaddrinfo(list);
  return out;
}

}  // namespace platform::pcap
