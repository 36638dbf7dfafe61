#pragma once
// What counts as the player's traffic. The capture filter lets through UDP with the server's
// address on either side and port 27015 on either side; of that, only a datagram that decodes
// to or from the server's own endpoint counts, and never one of the server query protocol,
// whichever program sends it (a second instance, the game's server browser), whole or split.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture_library.h"
#include "steam/decoder.h"

namespace steam {

// The game server's UDP port.
inline constexpr std::uint16_t GamePort = 27015;

// "udp and port 27015 and (host A or host B ...)", for the server's addresses as resolved.
std::string FilterFor(const std::vector<platform::IpBytes>& hosts);

class GameTraffic {
 public:
  // `server`: the server's addresses. `queryPort`: the local port of this process's status
  // query (0 while it has none); the server's challenges to it are not the player's.
  explicit GameTraffic(std::vector<platform::IpBytes> server, const std::atomic<std::uint16_t>* queryPort = nullptr)
      : server_(std::move(server)), queryPort_(queryPort) {}

  bool Counts(const Decoded& frame) const;

 private:
  bool isServer(const NetworkFlow& flow, bool source) const;

  std::vector<platform::IpBytes> server_;
  const std::atomic<std::uint16_t>* queryPort_;
};

}  // namespace steam
