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

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes server = {192, 0, 2, 10};
const Bytes player = {10, 0, 0, 5};

// Raw IPv4 (link type 12) with a UDP datagram; `udpLength` 0 means the true one.
Bytes udp(const Bytes& src, std::uint16_t sport, const Bytes& dst, std::uint16_t dport, const Bytes& payload,
          int udpLength = 0) {
  Bytes ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0};
  ip = ip + src + dst;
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

Bytes a2s(char type, const std::string& rest = "") {
  Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(type)};
  return b + Bytes(rest.begin(), rest.end());
}

const Bytes game = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};  // the game's own datagram
const std::string infoQuery = std::string("Source Engine Query") + '\0';

TEST(GameTraffic, WhatCounts) {
  struct Case {
    const char* what;
    Bytes frame;
    bool counts;
  };
  Bytes shortIhl = udp(player, 51000, server, 27015, game);
  shortIhl[0] = 0x42;
  Bytes version5 = udp(player, 51000, server, 27015, game);
  version5[0] = 0x55;
  Bytes fourByteUdp = udp(player, 51000, server, 27015, {});
  fourByteUdp.resize(fourByteUdp.size() - 4);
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
  };
  std::atomic<std::uint16_t> queryPort{40000};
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
  EXPECT_EQ(steam::FilterFor(hosts), "udp and port 27015 and (host 127.0.0.1 or host ::1)");
}

}  // namespace
