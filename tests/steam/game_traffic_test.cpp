// Frames and datagrams that the capture filter lets through: which of them are the player's
// traffic with the game server (192.0.2.10 port 27015; this process queries it from port 40000).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "steam/game_traffic.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends to a copy of the left operand, so chained headers never change their inputs.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes server = {192, 0, 2, 10};
const Bytes player = {10, 0, 0, 5};

// Raw IPv4 (link type 12) with a UDP datagram; `udpLength` 0 means the true one.
Bytes udp(const Bytes& src, std::uint16_t sport, const Bytes& dst, std::uint16_t dport, const Bytes& payload,
          int udpLength = 0) {
  // Twelve bytes: version 4 with a 5-word header, zeroed length, identification and fragment
  // fields, hop count 64, protocol 17 and checksum 0; the two addresses bring it to 20.
  Bytes ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0};
  ip = ip + src + dst;
  // A nonzero udpLength writes a wrong length on purpose, such as 4, below the 8-byte header.
  std::uint16_t len = static_cast<std::uint16_t>(udpLength ? udpLength : 8 + payload.size());
  Bytes h = {std::uint8_t(sport >> 8),
             std::uint8_t(sport),
             std::uint8_t(dport >> 8),
             std::uint8_t(dport),
             std::uint8_t(len >> 8),
             std::uint8_t(len),
             0,
             0};
  return ip + h + payload;
}

// Four 0xFF bytes then the type letter make the connectionless header that marks a query or a
// reply.
Bytes a2s(char type, const std::string& rest = "") {
  Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(type)};
  return b + Bytes(rest.begin(), rest.end());
}

// The split header (-2, little-endian) and the split's ID, then Source's total, number and
// fragment size (`withSize` false: older Source games), or GoldSrc's number and total nibbles.
Bytes sourceSplit(std::uint32_t id, std::uint8_t total, std::uint8_t number, const Bytes& payload,
                  bool withSize = true) {
  Bytes b = {
      0xFE,  0xFF,  0xFF, 0xFF, std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24),
      total, number};
  // Two bytes of fragment size follow total and number; older Source layouts omit them.
  if (withSize) b = b + Bytes{0xE0, 0x04};
  return b + payload;
}
// GoldSrc packs both counts into one byte, number in the high nibble: number 14 of 15 gives 0xEF.
Bytes goldSrcSplit(std::uint32_t id, std::uint8_t number, std::uint8_t total, const Bytes& payload) {
  Bytes b = {0xFE,
             0xFF,
             0xFF,
             0xFF,
             std::uint8_t(id),
             std::uint8_t(id >> 8),
             std::uint8_t(id >> 16),
             std::uint8_t(id >> 24),
             std::uint8_t(number << 4 | total)};
  return b + payload;
}

const Bytes game = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};  // the game's own datagram
// The trailing NUL has to be appended separately, since a string literal passed as std::string
// stops before it.
const std::string infoQuery = std::string("Source Engine Query") + '\0';

TEST(GameTraffic, WhatCounts) {
  struct Case {
    const char* what;
    Bytes frame;
    bool counts;
  };
  Bytes shortIhl = udp(player, 51000, server, 27015, game);
  // 0x42 declares a 2-word, 8-byte IPv4 header, too short to be valid.
  shortIhl[0] = 0x42;
  Bytes version5 = udp(player, 51000, server, 27015, game);
  version5[0] = 0x55;
  Bytes fourByteUdp = udp(player, 51000, server, 27015, {});
  // Dropping the last 4 bytes leaves only half of the UDP header, since the payload is empty.
  fourByteUdp.resize(fourByteUdp.size() - 4);
  // The explicit length 17 keeps the embedded NULs that a plain literal conversion would cut off.
  const Bytes rules = a2s('E', std::string("\x02\x00sv_gravity\x00"
                                           "800\x00",
                                           17));
  const Bytes more = {'m', 'p', '_', 't', 'i', 'm', 'e', 0, '2', '0', 0};
  const Bytes gameData = {0x10, 0x27, 0, 0, 0x0F, 0x27, 0, 0, 0x01};                  // a channel's sequence and ack
  const Bytes lzss = {0xFD, 0xFF, 0xFF, 0xFF, 'L', 'Z', 'S', 'S', 0x40, 0x10, 0, 0};  // compressed channel data
  // Port 51000 is the game's socket and 48870 another program's; replies and queries of the query
  // protocol count for neither, while the game's own datagrams count even when they begin with the
  // same header.
  const Case cases[] = {
      {"game packet to the server", udp(player, 51000, server, 27015, game), true},
      {"game packet from the server", udp(server, 27015, player, 51000, game), true},
      {"empty datagram from the server", udp(server, 27015, player, 51000, {}), true},
      {"info request from another program", udp(player, 48870, server, 27015, a2s('T', infoQuery)), false},
      {"info request with a challenge", udp(player, 48870, server, 27015, a2s('T', infoQuery + "ZORV")), false},
      {"players request", udp(player, 48870, server, 27015, a2s('U', "\xFF\xFF\xFF\xFF")), false},
      {"rules request", udp(player, 48870, server, 27015, a2s('V', "\xFF\xFF\xFF\xFF")), false},
      {"old challenge request", udp(player, 48870, server, 27015, a2s('W')), false},
      {"info reply to another program", udp(server, 27015, player, 48870, a2s('I', "\x11name")), false},
      {"GoldSrc info reply", udp(server, 27015, player, 48870, a2s('m', "127.0.0.1:27015")), false},
      {"players reply", udp(server, 27015, player, 48870, a2s('D', "\x00")), false},
      {"rules reply", udp(server, 27015, player, 48870, a2s('E', "\x00\x00")), false},
      {"'T' without the query text is the game's", udp(player, 51000, server, 27015, a2s('T', "other")), true},
      {"challenge of the game's handshake", udp(server, 27015, player, 51000, a2s('A', "ZORV")), true},
      {"challenge to this process's query", udp(server, 27015, player, 40000, a2s('A', "ZORV")), false},
      {"the game's handshake request", udp(player, 51000, server, 27015, a2s('q', "")), true},
      {"header length 2 words", shortIhl, false},
      {"IP version 5", version5, false},
      {"4-byte UDP header", fourByteUdp, false},
      {"UDP length below its header", udp(player, 51000, server, 27015, game, 4), false},
      {"server's address, another port", udp(player, 27015, server, 27016, game), false},
      {"port 27015 on the player's side only", udp(server, 51000, player, 27015, game), false},
      {"another host", udp(player, 51000, Bytes{192, 0, 2, 11}, 27015, game), false},
      // Split datagrams: a reply to a server browser, in either engine's layout, never counts;
      // the game's own large datagrams (Source) count by their first fragment.
      {"Source split reply, first", udp(server, 27015, player, 48870, sourceSplit(7, 2, 0, rules)), false},
      {"Source split reply, second", udp(server, 27015, player, 48870, sourceSplit(7, 2, 1, more)), false},
      {"Source split reply without the size field",
       udp(server, 27015, player, 48870, sourceSplit(7, 2, 0, rules, false)), false},
      {"compressed Source split reply",
       udp(server, 27015, player, 48870,
           sourceSplit(0x80000007, 2, 0, {0x00, 0x10, 0, 0, 0x12, 0x34, 0x56, 0x78, 'B', 'Z', 'h', '9'})),
       false},
      {"GoldSrc split reply, first", udp(server, 27015, player, 48870, goldSrcSplit(7, 0, 2, rules)), false},
      {"GoldSrc split reply, second, a NUL first", udp(server, 27015, player, 48870, goldSrcSplit(7, 1, 2, {0, 'x'})),
       false},
      {"GoldSrc split reply, last of 15", udp(server, 27015, player, 48870, goldSrcSplit(7, 14, 15, {0, 0, 0, 0})),
       false},
      {"the game's split from the server, first", udp(server, 27015, player, 51000, sourceSplit(3, 3, 0, gameData)),
       true},
      {"the game's compressed split, first", udp(server, 27015, player, 51000, sourceSplit(4, 2, 0, lzss)), true},
      {"the game's split to the server, first", udp(player, 51000, server, 27015, sourceSplit(9, 2, 0, gameData)),
       true},
      {"the game's split, second", udp(server, 27015, player, 51000, sourceSplit(3, 3, 1, gameData)), false},
      {"the game's split of 16, first (reads as GoldSrc's later)",
       udp(server, 27015, player, 51000, sourceSplit(5, 16, 0, gameData)), false},
      {"split header cut short", udp(server, 27015, player, 51000, {0xFE, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 2}), false},
      {"FF FF FF FE is no split header", udp(server, 27015, player, 51000, {0xFF, 0xFF, 0xFF, 0xFE, 7, 0, 0, 0}), true},
  };
  // This port is read through a pointer at each Counts call, so a challenge sent to it is
  // recognised as this process's query and not counted.
  std::atomic<std::uint16_t> queryPort{40000};
  // Only the listed server address counts; the player's address is taken from whichever side is
  // not the server.
  steam::GameTraffic traffic({{{192, 0, 2, 10}, 4}}, &queryPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(traffic.Counts(steam::DecodeFrame(steam::dlt::Raw, c.frame)), c.counts);
  }
  // Before this process has a query socket (port 0), every challenge is the game's.
  queryPort = 0;
  EXPECT_TRUE(traffic.Counts(steam::DecodeFrame(steam::dlt::Raw, udp(server, 27015, player, 40000, a2s('A', "ZORV")))));
}

TEST(GameTraffic, FilterNamesTheResolvedAddresses) {
  std::vector<platform::IpBytes> hosts = {{{127, 0, 0, 1}, 4}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16}};
  // Each resolved address becomes a "host" term joined by "or", IPv6 in its shortened text form.
  EXPECT_EQ(steam::FilterFor(hosts), "udp and port 27015 and (host 127.0.0.1 or host ::1)");
}

}  // namespace
