/*
 * Decides which decoded frames are the player's game traffic. FilterFor builds the capture
 * expression that pre-selects them. Counts requires the server's address with port 27015 on the
 * same side, rejects query-protocol datagrams, counts a split only by its game first fragment, and
 * drops the server's challenges to this process's query port.
 */
#include "steam/game_traffic.h"

#include <algorithm>
#include <cstring>

#include "steam/a2s.h"

namespace steam {

std::string FilterFor(const std::vector<platform::IpBytes>& hosts) {
  std::string out = "udp and port " + std::to_string(GamePort) + " and (";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += " or ";
    out += "host " + IpText(std::span(hosts[i].bytes.data(), hosts[i].size));
  }
  return out + ")";
}

bool GameTraffic::isServer(const NetworkFlow& flow, bool source) const {
  const std::uint8_t* address = source ? flow.src.data() : flow.dst.data();
  // Sizes must match first, so an IPv4 server address is never compared with part of an IPv6 one.
  return std::any_of(server_.begin(), server_.end(), [&](const platform::IpBytes& s) {
    return s.size == flow.size && std::memcmp(s.bytes.data(), address, s.size) == 0;
  });
}

bool GameTraffic::Counts(const Decoded& frame) const {
  const Layers& l = frame.layers;
  if (!l.network || !l.transport) return false;
  bool fromServer = l.transport->src == GamePort && isServer(*l.network, true);
  bool toServer = l.transport->dst == GamePort && isServer(*l.network, false);
  if (!fromServer && !toServer) return false;
  if (a2s::IsQueryDatagram(frame.udpPayload)) return false;
  if (a2s::IsSplit(frame.udpPayload)) return a2s::IsGameSplitStart(frame.udpPayload);
  if (fromServer && queryPort_ && a2s::IsChallenge(frame.udpPayload)) {
    std::uint16_t own = queryPort_->load(std::memory_order_relaxed);
    // A port of 0 means no query is running, so every challenge counts then.
    if (own != 0 && l.transport->dst == own) return false;
  }
  return true;
}

}  // namespace steam
