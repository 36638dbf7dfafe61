#pragma once
// The A2S_INFO exchange of Source and GoldSrc game servers: the request, the challenge that a
// server may ask to see echoed, and the two reply forms. Pure byte work, no sockets or time, so
// every reply a server can send (or forge) can be fed to it in tests and under the fuzzer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace steam::a2s {

// What a server tells about itself. Fields that only one reply form carries stay empty in the other.
struct ServerInfo {
  std::uint8_t protocol = 0;
  std::string address;  // GoldSrc (6D) replies only: "ip:port" as the server sees itself
  std::string name;
  std::string map;
  std::string folder;
  std::string game;
  std::uint16_t appId = 0;  // Source (49) replies only
  std::uint8_t players = 0;
  std::uint8_t maxPlayers = 0;
  std::uint8_t bots = 0;
  std::uint8_t serverType = 0;   // 'd' dedicated, 'l' listen, 'p' proxy (GoldSrc: upper case)
  std::uint8_t environment = 0;  // 'l' Linux, 'w' Windows, 'm' or 'o' macOS
  std::uint8_t visibility = 0;   // 1: password protected
  std::uint8_t vac = 0;          // 1: VAC secured
  std::string version;           // Source (49) replies only
  // The Ship (app 2400) only.
  std::optional<std::array<std::uint8_t, 3>> shipMode;  // mode, witnesses, duration
  // Extra data, present by the flag bits of a 49 reply.
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> steamId;
  std::optional<std::uint16_t> sourceTvPort;
  std::optional<std::string> sourceTvName;
  std::optional<std::string> keywords;
  std::optional<std::uint64_t> gameId;
  // GoldSrc (6D) replies: whether the game is a mod, and its details when it is.
  std::uint8_t isMod = 0;
  std::string modLink;
  std::string modDownloadLink;
  std::uint32_t modVersion = 0;
  std::uint32_t modSize = 0;
  std::uint8_t modType = 0;
  std::uint8_t modDll = 0;
};

using Challenge = std::array<std::uint8_t, 4>;

// FF FF FF FF 54 "Source Engine Query" NUL, with the challenge appended when one is given.
std::vector<std::uint8_t> InfoRequest(const Challenge* challenge = nullptr);

// One datagram read. Anything that is not a whole challenge or info reply is Invalid: split
// replies (FE FF FF FF), other headers, fields cut short, strings without their NUL.
struct Reply {
  enum class Kind { Invalid, Challenge, Info } kind = Kind::Invalid;
  a2s::Challenge challenge{};
  ServerInfo info;
};
Reply ParseReply(std::span<const std::uint8_t> datagram);

// Whether a datagram is the server query protocol's, from any program: a request (FF FF FF FF,
// then 'T' "Source Engine Query", 'U', 'V' or 'W') or a reply to one ('I', 'm', 'D', 'E'). A
// challenge ('A') is not among them: the game's own connection handshake uses it too.
bool IsQueryDatagram(std::span<const std::uint8_t> datagram);
// FF FF FF FF 'A': a challenge, of a query or of the game's handshake.
bool IsChallenge(std::span<const std::uint8_t> datagram);

// The split header, the 32-bit little-endian -2 (FE FF FF FF): the multi-packet form that a
// reply too large for one datagram takes, and that Source's network channel gives the game's own
// large datagrams as well. After it: the split's ID (its high bit set for a compressed reply),
// then in Source a byte with the total, a byte with the fragment's number and a short with the
// fragment size (older Source games leave the size out), in GoldSrc one byte with the number in
// its high nibble and the total in its low one. The first fragment (number 0) then begins with
// the whole datagram's own header: FF FF FF FF for a query reply.
bool IsSplit(std::span<const std::uint8_t> datagram);
// Whether a split datagram is the first fragment of the game's own data: a Source first fragment
// (of 2 to 15: every GoldSrc fragment after the first reads as more) that is not compressed and
// whose payload has no FF FF FF FF header. Every other fragment says nothing of itself that tells
// a query reply's from the game's, and the game's first fragment has counted already.
bool IsGameSplitStart(std::span<const std::uint8_t> datagram);

// One query from the server's side of the wire: the requests to send and the datagrams that
// come back, without the clock (the caller keeps the time limit).
class Exchange {
 public:
  // A challenge answered this many times without an answer ends the query.
  static constexpr int MaxRounds = 3;

  struct Step {
    enum class Kind { Wait, Send, Answer, GiveUp } kind = Kind::Wait;
    std::vector<std::uint8_t> request;  // Send
    ServerInfo info;                    // Answer
  };

  // The first request.
  std::vector<std::uint8_t> Start();
  // What to do about one received datagram. Invalid ones are ignored: a stray or broken
  // datagram must not end a query whose answer may still come.
  Step OnDatagram(std::span<const std::uint8_t> datagram);

 private:
  int rounds_ = 0;
  bool done_ = false;
};

}  // namespace steam::a2s
