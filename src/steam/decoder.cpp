#include "steam/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace steam {
namespace {

constexpr std::uint16_t etherIpv4 = 0x0800;
constexpr std::uint16_t etherIpv6 = 0x86dd;

// Bounds-checked reads over the captured bytes: a short read gives nullopt, never garbage.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t size() const { return b_.size(); }
  std::optional<std::uint8_t> u8(std::size_t at) const {
    if (at >= b_.size()) return std::nullopt;
    return b_[at];
  }
  std::optional<std::uint16_t> be16(std::size_t at) const {
    if (at + 2 > b_.size()) return std::nullopt;
    return static_cast<std::uint16_t>(b_[at] << 8 | b_[at + 1]);
  }
  std::optional<std::uint32_t> be32(std::size_t at) const {
    if (at + 4 > b_.size()) return std::nullopt;
    return std::uint32_t(b_[at]) << 24 | std::uint32_t(b_[at + 1]) << 16 | std::uint32_t(b_[at + 2]) << 8 | b_[at + 3];
  }
  std::span<const std::uint8_t> from(std::size_t at) const {
    return at >= b_.size() ? std::span<const std::uint8_t>() : b_.subspan(at);
  }

 private:
  std::span<const std::uint8_t> b_;
};

void decodeUdp(Bytes b, Decoded& out) {
  auto src = b.be16(0);
  auto dst = b.be16(2);
  auto length = b.be16(4);
  // The length counts the header itself: less than 8 is no datagram.
  if (!src || !dst || !length || *length < 8 || b.size() < 8) return;
  out.layers.transport = TransportFlow{*src, *dst};
  out.udpPayload = b.from(8);
}

void decodeIpv4(Bytes b, Decoded& out) {
  auto first = b.u8(0);
  if (!first || (*first >> 4) != 4) return;
  std::size_t headerLength = std::size_t(*first & 0x0f) * 4;
  if (headerLength < 20 || b.size() < headerLength) return;
  NetworkFlow flow;
  flow.size = 4;
  std::memcpy(flow.src.data(), b.from(12).data(), 4);
  std::memcpy(flow.dst.data(), b.from(16).data(), 4);
  out.layers.network = flow;
  // Only the first fragment carries the transport header.
  if ((*b.be16(6) & 0x1fff) != 0) return;
  if (*b.u8(9) == 17) decodeUdp(Bytes(b.from(headerLength)), out);
}

void decodeIpv6(Bytes b, Decoded& out) {
  auto first = b.u8(0);
  if (!first || (*first >> 4) != 6 || b.size() < 40) return;
  NetworkFlow flow;
  flow.size = 16;
  std::memcpy(flow.src.data(), b.from(8).data(), 16);
  std::memcpy(flow.dst.data(), b.from(24).data(), 16);
  out.layers.network = flow;
  std::uint8_t next = *b.u8(6);
  std::size_t at = 40;
  for (;;) {
    switch (next) {
      case 17: decodeUdp(Bytes(b.from(at)), out); return;
      case 0:      // hop-by-hop options
      case 43:     // routing
      case 60:     // destination options
      case 135:    // mobility
      case 139:    // host identity
      case 140: {  // shim6
        auto nh = b.u8(at);
        auto len = b.u8(at + 1);
        if (!nh || !len) return;
        next = *nh;
        at += (std::size_t(*len) + 1) * 8;
        break;
      }
      case 44: {  // fragment: only the first one carries the transport header
        auto nh = b.u8(at);
        auto offset = b.be16(at + 2);
        if (!nh || !offset || (*offset & 0xfff8) != 0) return;
        next = *nh;
        at += 8;
        break;
      }
      case 51: {  // authentication header: length in 4-byte units, minus 2
        auto nh = b.u8(at);
        auto len = b.u8(at + 1);
        if (!nh || !len) return;
        next = *nh;
        at += (std::size_t(*len) + 2) * 4;
        break;
      }
      default:  // ESP, no next header, or a protocol we do not read
        return;
    }
  }
}

void decodeNetwork(std::uint16_t etherType, Bytes b, Decoded& out) {
  if (etherType == etherIpv4) decodeIpv4(b, out);
  if (etherType == etherIpv6) decodeIpv6(b, out);
}

// By the IP version in the first nibble.
void decodeRawIp(Bytes b, Decoded& out) {
  auto first = b.u8(0);
  if (!first) return;
  if ((*first >> 4) == 4) decodeIpv4(b, out);
  if ((*first >> 4) == 6) decodeIpv6(b, out);
}

void decodeEthernet(Bytes b, Decoded& out) {
  std::size_t at = 12;
  auto type = b.be16(at);
  // 802.1Q, 802.1ad and the older QinQ tag: four bytes each, possibly stacked.
  while (type && (*type == 0x8100 || *type == 0x88a8 || *type == 0x9100)) {
    at += 4;
    type = b.be16(at);
  }
  if (type) decodeNetwork(*type, Bytes(b.from(at + 2)), out);
}

// BSD loopback families: AF_INET is 2 everywhere; AF_INET6 differs between systems.
void decodeLoopback(std::uint32_t family, Bytes b, Decoded& out) {
  switch (family) {
    case 2: decodeIpv4(b, out); break;
    case 10:  // Linux
    case 23:  // Windows
    case 24:  // NetBSD, OpenBSD
    case 28:  // FreeBSD
    case 30:  // macOS
      decodeIpv6(b, out);
      break;
    default: break;
  }
}

}  // namespace

bool DecodableLinkType(int linkType) {
  switch (linkType) {
    case dlt::Null:
    case dlt::Ethernet:
    case dlt::Raw:
    case dlt::RawOpenBsd:
    case dlt::RawLinktype:
    case dlt::Loop:
    case dlt::LinuxSll:
    case dlt::Ipv4:
    case dlt::Ipv6:
    case dlt::LinuxSll2: return true;
    default: return false;
  }
}

Decoded DecodeFrame(int linkType, std::span<const std::uint8_t> frame) {
  Decoded out;
  Bytes b(frame);
  switch (linkType) {
    case dlt::Ethernet: decodeEthernet(b, out); break;
    case dlt::LinuxSll:
      if (auto type = b.be16(14)) decodeNetwork(*type, Bytes(b.from(16)), out);
      break;
    case dlt::LinuxSll2:
      if (b.size() >= 20) decodeNetwork(*b.be16(0), Bytes(b.from(20)), out);
      break;
    case dlt::Null:
      if (auto family = b.be32(0)) {
        // Written in the capturing host's byte order: a small number read either way.
        std::uint32_t f = *family;
        if (f & 0xffff0000u) f = __builtin_bswap32(f);
        decodeLoopback(f, Bytes(b.from(4)), out);
      }
      break;
    case dlt::Loop:
      if (auto family = b.be32(0)) decodeLoopback(*family, Bytes(b.from(4)), out);
      break;
    case dlt::Raw:
    case dlt::RawOpenBsd:
    case dlt::RawLinktype: decodeRawIp(b, out); break;
    case dlt::Ipv4: decodeIpv4(b, out); break;
    case dlt::Ipv6: decodeIpv6(b, out); break;
    default: break;
  }
  return out;
}

Layers Decode(int linkType, std::span<const std::uint8_t> frame) {
  return DecodeFrame(linkType, frame).layers;
}

std::string IpText(std::span<const std::uint8_t> a) {
  char buf[48];
  if (a.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
  }
  if (a.size() != 16) return "?";
  std::uint16_t group[8];
  for (int i = 0; i < 8; ++i) group[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // IPv4-mapped addresses keep the dotted tail (RFC 5952, section 5).
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.begin(), a.begin() + 12, mapped)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestAt = -1;
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", group[i]);
    out += buf;
  }
  return out;
}

std::string NetworkFlow::String() const {
  return IpText(std::span(src.data(), size)) + "->" + IpText(std::span(dst.data(), size));
}

std::string TransportFlow::String() const {
  return std::to_string(src) + "->" + std::to_string(dst);
}

}  // namespace steam
