#pragma once
// A small packet decoder: link layer, then IPv4 or IPv6, then UDP. It reads only the bytes that
// were captured; whatever it cannot decode is left out of the result rather than guessed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace steam {

// Link types as pcap_datalink reports them (DLT_ values).
namespace dlt {
inline constexpr int Null = 0;      // BSD loopback, address family in the capturing host's order
inline constexpr int Ethernet = 1;  // including 802.1Q / 802.1ad tags
inline constexpr int Raw = 12;      // raw IP (14 on OpenBSD, 101 as a LINKTYPE_ value)
inline constexpr int RawOpenBsd = 14;
inline constexpr int RawLinktype = 101;
inline constexpr int Loop = 108;      // BSD loopback, address family in network order
inline constexpr int LinuxSll = 113;  // Linux cooked capture v1
inline constexpr int Ipv4 = 228;
inline constexpr int Ipv6 = 229;
inline constexpr int LinuxSll2 = 276;
}  // namespace dlt

bool DecodableLinkType(int linkType);

// "dotted decimal" for 4 bytes, RFC 5952 for 16.
std::string IpText(std::span<const std::uint8_t> address);

// Source and destination addresses of the first network layer.
struct NetworkFlow {
  std::uint8_t size = 0;  // 4 or 16
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::string String() const;  // "src->dst"
};

// Source and destination ports of the first transport layer.
struct TransportFlow {
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
  std::string String() const;  // "27015->51000"
};

struct Layers {
  std::optional<NetworkFlow> network;
  std::optional<TransportFlow> transport;
};

// A frame's layers, and the bytes after its UDP header as captured (cut by the snapshot length,
// empty without a transport layer). The payload points into the frame.
struct Decoded {
  Layers layers;
  std::span<const std::uint8_t> udpPayload;
};

Decoded DecodeFrame(int linkType, std::span<const std::uint8_t> frame);
Layers Decode(int linkType, std::span<const std::uint8_t> frame);

inline constexpr std::size_t SnapLength = 1024;

// What a captured packet hands the watchdog: its decoded layers. The bytes stay in the capture
// library's buffer; nothing after the decoder reads them.
struct Packet {
  Layers layers;
};

}  // namespace steam
