/*
 * Builds capture frames byte by byte for several link types and checks what steam::Decode reports
 * for the network and transport layers, both as "source->destination" text and as absence. The
 * helpers stack headers with operator+, so one frame is a link header, then an IPv4 or IPv6
 * header, then an 8-byte UDP header with no payload. Further tests feed every truncated prefix of
 * a frame, malformed IP headers, raw addresses to IpText and capture devices to DeviceText.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "steam/decoder.h"
#include "steam/monitor_packets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the left operand by value and appends to that copy, so each call leaves its inputs
// untouched and headers can be chained left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 192.0.2.10:27015 -> 10.0.0.5:51000, with `options` 4-byte words of IPv4 options.
Bytes ipv4Udp(int options = 0, std::uint16_t fragment = 0) {
  // 0x45 is version 4 with a header length of 5 words; each option word raises the low nibble, so
  // options 3 gives 0x48, a 32-byte header, and more than 10 would carry into the version nibble.
  // The fragment field fills bytes 6 and 7 big-endian: 0x2000 sets more-fragments at offset 0,
  // while 0x0010 is a nonzero offset. Total length and checksum stay zero.
  Bytes h = {std::uint8_t(0x45 + options),
             0,
             0,
             0,
             0,
             0,
             std::uint8_t(fragment >> 8),
             std::uint8_t(fragment),
             64,
             17,
             0,
             0,
             192,
             0,
             2,
             10,
             10,
             0,
             0,
             5};
  // Pads with option bytes of value 1 so the header really is as long as its length nibble says.
  for (int i = 0; i < options * 4; ++i) h.push_back(1);  // NOP options
  // The 8-byte UDP header carries the ports from the comment above, length 8 and checksum 0, so
  // every frame built here ends with its UDP header.
  return h + Bytes{0x69, 0x87, 0xc7, 0x38, 0, 8, 0, 0};
}

// 2001:db8::1:27015 -> fe80::1:51000 through the given extension headers (already encoded).
Bytes ipv6Udp(std::uint8_t firstNext, const Bytes& extensions) {
  // 0x60 is version 6; byte 6 is the next-header value that starts the chain, where 17 means UDP
  // follows directly, and byte 7 is the hop limit.
  Bytes h = {0x60, 0, 0, 0, 0, 0, firstNext, 64};
  h = h + Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  h = h + Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Each extension's own first byte names the header after it, so the chain ends at UDP only if
  // the last extension names 17.
  return h + extensions + Bytes{0x69, 0x87, 0xc7, 0x38, 0, 8, 0, 0};
}

// Twelve 0xaa bytes stand in for both MAC addresses; each tag adds its TPID plus a 2-byte tag
// control field, so ({0x88a8, 0x8100}, 0x86dd) gives a 22-byte header.
Bytes ethernet(std::vector<std::uint16_t> tags, std::uint16_t type) {
  Bytes h(12, 0xaa);
  for (std::uint16_t tpid : tags) h = h + Bytes{std::uint8_t(tpid >> 8), std::uint8_t(tpid), 0, 7};
  return h + Bytes{std::uint8_t(type >> 8), std::uint8_t(type)};
}

// The cooked header is 16 bytes with the protocol type in its last two.
Bytes sll(std::uint16_t type) {
  Bytes h(14, 0);
  return h + Bytes{std::uint8_t(type >> 8), std::uint8_t(type)};
}

// The second cooked header version puts the protocol type first, then 18 more bytes, 20 in all.
Bytes sll2(std::uint16_t type) {
  Bytes h = {std::uint8_t(type >> 8), std::uint8_t(type)};
  return h + Bytes(18, 0);
}

const std::string v4Net = "192.0.2.10->10.0.0.5";
const std::string v6Net = "2001:db8::1->fe80::1";
const std::string ports = "27015->51000";

// An empty network or transport string means the decoder must report that layer as absent.
struct FrameCase {
  const char* name;
  int linkType;
  Bytes frame;
  std::string network;    // empty: no network layer
  std::string transport;  // empty: no transport layer
};

TEST(Decoder, FramesPerLinkType) {
  // Null frames accept the family in either byte order, while Loop is given big-endian. A later
  // fragment, IPv4 or IPv6, keeps its network layer but loses the transport, because its payload
  // does not begin with a UDP header.
  const std::vector<FrameCase> cases = {
      {"ethernet ipv4", steam::dlt::Ethernet, ethernet({}, 0x0800) + ipv4Udp(), v4Net, ports},
      {"ethernet ipv4 with options", steam::dlt::Ethernet, ethernet({}, 0x0800) + ipv4Udp(3), v4Net, ports},
      {"ethernet 802.1Q", steam::dlt::Ethernet, ethernet({0x8100}, 0x0800) + ipv4Udp(), v4Net, ports},
      {"ethernet 802.1ad + 802.1Q", steam::dlt::Ethernet, ethernet({0x88a8, 0x8100}, 0x86dd) + ipv6Udp(17, {}),
       v6Net, ports},
      {"ethernet ipv6", steam::dlt::Ethernet, ethernet({}, 0x86dd) + ipv6Udp(17, {}), v6Net, ports},
      {"ethernet arp", steam::dlt::Ethernet, ethernet({}, 0x0806) + Bytes(28, 0), "", ""},
      {"sll ipv4", steam::dlt::LinuxSll, sll(0x0800) + ipv4Udp(), v4Net, ports},
      {"sll2 ipv6", steam::dlt::LinuxSll2, sll2(0x86dd) + ipv6Udp(17, {}), v6Net, ports},
      {"null little-endian ipv4", steam::dlt::Null, Bytes{2, 0, 0, 0} + ipv4Udp(), v4Net, ports},
      {"null big-endian ipv4", steam::dlt::Null, Bytes{0, 0, 0, 2} + ipv4Udp(), v4Net, ports},
      {"null ipv6 (BSD family 24)", steam::dlt::Null, Bytes{24, 0, 0, 0} + ipv6Udp(17, {}), v6Net, ports},
      {"null unknown family", steam::dlt::Null, Bytes{99, 0, 0, 0} + ipv4Udp(), "", ""},
      {"loop ipv6 (family 30)", steam::dlt::Loop, Bytes{0, 0, 0, 30} + ipv6Udp(17, {}), v6Net, ports},
      {"raw ipv4", steam::dlt::Raw, ipv4Udp(), v4Net, ports},
      {"raw ipv6", steam::dlt::RawLinktype, ipv6Udp(17, {}), v6Net, ports},
      {"ipv4 link type", steam::dlt::Ipv4, ipv4Udp(), v4Net, ports},
      {"ipv6 link type", steam::dlt::Ipv6, ipv6Udp(17, {}), v6Net, ports},
      // Hop-by-hop (8 bytes), then routing (16 bytes), then UDP.
      {"ipv6 extension headers", steam::dlt::Ipv6,
       ipv6Udp(0, Bytes{43, 0, 0, 0, 0, 0, 0, 0} + Bytes{17, 1, 0, 0, 0, 0, 0, 0} + Bytes(8, 0)), v6Net, ports},
      {"ipv6 authentication header", steam::dlt::Ipv6, ipv6Udp(51, Bytes{17, 1, 0, 0} + Bytes(8, 0)), v6Net, ports},
      {"ipv6 first fragment", steam::dlt::Ipv6, ipv6Udp(44, Bytes{17, 0, 0, 1, 0, 0, 0, 9}), v6Net, ports},
      {"ipv6 later fragment", steam::dlt::Ipv6, ipv6Udp(44, Bytes{17, 0, 0x05, 0x01, 0, 0, 0, 9}), v6Net, ""},
      {"ipv6 no next header", steam::dlt::Ipv6, ipv6Udp(59, {}), v6Net, ""},
      {"ipv4 first fragment (more fragments)", steam::dlt::Raw, ipv4Udp(0, 0x2000), v4Net, ports},
      {"ipv4 later fragment", steam::dlt::Raw, ipv4Udp(0, 0x0010), v4Net, ""},
      {"ipv4 tcp", steam::dlt::Raw,
       [] {
         Bytes b = ipv4Udp();
         // Byte 9 is the protocol field; 6 leaves a network layer but no transport layer is
         // expected.
         b[9] = 6;
         return b;
       }(),
       v4Net, ""},
      {"unsupported link type", 239, ipv4Udp(), "", ""},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    steam::Layers l = steam::Decode(c.linkType, c.frame);
    // An absent layer compares as "", which matches the empty expectations in the table.
    EXPECT_EQ(l.network ? l.network->String() : "", c.network);
    EXPECT_EQ(l.transport ? l.transport->String() : "", c.transport);
  }
}

TEST(Decoder, NeverReadsPastTheCapturedLength) {
  // Every prefix of every frame decodes to no more than the bytes allow; ASan/valgrind and the
  // exact-size copies below catch a read past the end.
  const std::vector<std::pair<int, Bytes>> frames = {
      {steam::dlt::Ethernet, ethernet({0x88a8, 0x8100}, 0x0800) + ipv4Udp(2)},
      {steam::dlt::LinuxSll2, sll2(0x86dd) + ipv6Udp(0, Bytes{17, 0, 0, 0, 0, 0, 0, 0})},
      {steam::dlt::Null, Bytes{2, 0, 0, 0} + ipv4Udp()},
  };
  for (const auto& [link, full] : frames) {
    steam::Layers complete = steam::Decode(link, full);
    // Without a transport on the full frame, the prefix checks below would prove nothing.
    ASSERT_TRUE(complete.transport);
    for (std::size_t n = 0; n < full.size(); ++n) {
      // The buffer is exactly n bytes, one when n is 0, so a read past the span's end leaves the
      // allocation and a memory checker reports it.
      auto* exact = new std::uint8_t[n ? n : 1];
      std::copy(full.begin(), full.begin() + static_cast<long>(n), exact);
      steam::Layers l = steam::Decode(link, std::span<const std::uint8_t>(exact, n));
      delete[] exact;
      EXPECT_FALSE(l.transport) << "link " << link << " length " << n;  // the UDP header is the frame's last 8 bytes
      // A prefix long enough for the IP header must yield the same addresses as the full frame,
      // never a partial one.
      if (l.network) {
        EXPECT_EQ(l.network->String(), complete.network->String());
      }
    }
  }
}

TEST(Decoder, MalformedHeaders) {
  Bytes shortIhl = ipv4Udp();
  // The low nibble 4 means a 16-byte header, shorter than the 20-byte minimum.
  shortIhl[0] = 0x44;  // header length 16 < 20
  Bytes wrongVersion = ipv4Udp();
  wrongVersion[0] = 0x55;
  // An extension length byte of 200 claims (200 + 1) * 8 = 1608 bytes, far past the frame's end.
  Bytes hugeExtension = ipv6Udp(0, Bytes{17, 200, 0, 0, 0, 0, 0, 0});
  // All three frames go through the IPv4 link type; the IPv6 one then fails its version check.
  for (const Bytes& frame : {shortIhl, wrongVersion, hugeExtension}) {
    steam::Layers l = steam::Decode(steam::dlt::Ipv4, frame);
    EXPECT_FALSE(l.transport);
  }
  EXPECT_FALSE(steam::Decode(steam::dlt::Ipv6, hugeExtension).transport);
  // As IPv6 the fixed header still decodes, so the addresses are reported although the extension
  // chain cannot be followed.
  EXPECT_TRUE(steam::Decode(steam::dlt::Ipv6, hugeExtension).network);
}

TEST(Decoder, IpTextForms) {
  struct Case {
    Bytes address;
    std::string text;
  };
  // IPv6 text drops leading zeros, writes hex in lower case and replaces one run of zero groups
  // with "::"; an IPv4-mapped address ends in dotted decimal.
  const std::vector<Case> cases = {
      {{127, 0, 0, 1}, "127.0.0.1"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {Bytes(16, 0), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
      // A single zero group is not shortened; the longest run wins; the first of equal runs wins.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0D, 0xB8, 0xAB, 0xCD, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8:abcd:f::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(steam::IpText(c.address), c.text);
}

TEST(Decoder, FoundDeviceText) {
  platform::CaptureDevice dev;
  dev.name = "eth0";
  dev.description = "";
  // Flags print as a plain decimal number.
  dev.flags = 22;
  platform::CaptureAddress v4;
  v4.addr = {{192, 168, 1, 5}, 4};
  v4.netmask = {{255, 255, 255, 0}, 4};
  v4.broadaddr = {{192, 168, 1, 255}, 4};
  platform::CaptureAddress v6;
  v6.addr = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16};
  // Only 8 netmask bytes are given with length 16; the remaining bytes are zero, which is why the
  // expected text ends in 16 zero hex digits.
  v6.netmask = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 16};
  dev.addresses = {v4, v6};
  // The format is {name description flags [addresses]}, with the empty description leaving two
  // spaces. Each address prints as address, netmask in hex, broadcast and destination, with <nil>
  // for an absent one.
  EXPECT_EQ(steam::DeviceText(dev),
            "{eth0  22 [{192.168.1.5 ffffff00 192.168.1.255 <nil>} "
            "{fe80::1 ffffffffffffffff0000000000000000 <nil> <nil>}]}");
  platform::CaptureDevice bare;
  bare.name = "any";
  bare.description = "Pseudo-device that captures on all interfaces";
  // A device with no flags set and no addresses prints 0 and an empty list.
  EXPECT_EQ(steam::DeviceText(bare), "{any Pseudo-device that captures on all interfaces 0 []}");
}

}  // namespace
