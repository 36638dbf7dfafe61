#pragma once
// Between capture_library.cpp and the per-platform loader: the few libpcap entry points we
// call, declared by hand because wpcap.dll is loaded at run time and ships no import library.
// The records below have the same layout on 64-bit Linux and 64-bit Windows; the packet
// header and the address families do not, so the loaders translate those.
#include <cstdint>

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
  int (*next_ex)(void*, const void** header, const std::uint8_t** data);
  void (*breakloop)(void*);
  void (*close)(void*);
};

// The loaded library; on failure the next call loads again.
base::Result<const Api*> Load();

// The library is loaded whenever a handle exists.
const Api& Loaded();

// Per platform: opens the library (by full path where that matters) and finds its symbols.
base::Result<void*> OpenLibrary();
void* Symbol(void* library, const char* name);

// Reads caplen and len from the platform's packet header.
void FrameLengths(const void* header, CaptureFrame& frame);

// The address of an IPv4 or IPv6 socket address of this platform; size 0 for other families.
IpBytes AddressBytes(const Sockaddr* sa);

}  // namespace platform::pcap
