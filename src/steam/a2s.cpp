/*
 * Builds and parses Steam A2S server-query datagrams. Reader walks a reply's payload, and
 * readSource and readGoldSrc fill ServerInfo from the two info reply formats. ParseReply chooses
 * between those and a challenge by the type byte after the four 0xFF bytes. Exchange drives one
 * info query: each challenge reply resends the request with the challenge appended, until an info
 * reply comes or MaxRounds requests have gone out.
 */
#include "steam/a2s.h"

#include <cstring>

namespace steam::a2s {
namespace {

constexpr std::uint8_t simpleHeader[] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t splitHeader[] = {0xFE, 0xFF, 0xFF, 0xFF};
// A Source split: header, ID, total, number, and the fragment size that older games leave out.
constexpr std::size_t sourceSplitHeader = 12;
// The same header without the 2-byte fragment size.
constexpr std::size_t oldSourceSplitHeader = 10;
// The top bit of byte 7, the last byte of the 4-byte ID at offset 4.
constexpr std::uint8_t compressedSplit = 0x80;  // in the ID's last byte (little-endian)
constexpr std::uint8_t maxGameSplitTotal = 15;
constexpr char queryText[] = "Source Engine Query";  // sent with its NUL
constexpr std::uint8_t requestType = 0x54;
constexpr std::uint8_t challengeType = 0x41;
constexpr std::uint8_t sourceInfoType = 0x49;
constexpr std::uint8_t goldSrcInfoType = 0x6D;
constexpr std::uint16_t theShipAppId = 2400;

// Extra data flag bits of a 49 reply, in the order their fields follow.
constexpr std::uint8_t edfPort = 0x80;
constexpr std::uint8_t edfSteamId = 0x10;
constexpr std::uint8_t edfSourceTv = 0x40;
constexpr std::uint8_t edfKeywords = 0x20;
constexpr std::uint8_t edfGameId = 0x01;

// Reads little-endian fields and NUL-ended strings; any read past the end fails the reader for
// good, so a parse checks once at the end instead of after every field.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool Ok() const { return ok_; }
  bool AtEnd() const { return pos_ >= bytes_.size(); }

  std::uint8_t Byte() { return static_cast<std::uint8_t>(little(1)); }
  std::uint16_t Short() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t Long() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t LongLong() { return little(8); }

  // Reads up to the next NUL and moves past it. With no NUL before the end, the reader fails and
  // an empty string comes back.
  std::string String() {
    if (!ok_) return {};
    const std::uint8_t* begin = bytes_.data() + pos_;
    const void* nul = std::memchr(begin, 0, bytes_.size() - pos_);
    if (!nul) {
      ok_ = false;
      return {};
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - begin);
    pos_ += n + 1;
    return std::string(reinterpret_cast<const char*>(begin), n);
  }

 private:
  // Returns 0 once the reader has failed, so later fields read as zero and parsing goes on without
  // checks. Bytes {0x34, 0x12} read as a Short give 0x1234.
  std::uint64_t little(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool readSource(Reader& r, ServerInfo& s) {
  s.protocol = r.Byte();
  s.name = r.String();
  s.map = r.String();
  s.folder = r.String();
  s.game = r.String();
  s.appId = r.Short();
  s.players = r.Byte();
  s.maxPlayers = r.Byte();
  s.bots = r.Byte();
  s.serverType = r.Byte();
  s.environment = r.Byte();
  s.visibility = r.Byte();
  s.vac = r.Byte();
  // Only for the app ID equal to theShipAppId do three more bytes come between the VAC byte and
  // the version. On a failed reader, shipMode stays unset.
  if (r.Ok() && s.appId == theShipAppId) s.shipMode = std::array{r.Byte(), r.Byte(), r.Byte()};
  s.version = r.String();
  // The extra data flag is itself optional: older servers end the reply with the version.
  if (!r.Ok() || r.AtEnd()) return r.Ok();
  // A flag byte of 0 ends the reply with no extra fields. If a set bit's field bytes are missing,
  // the parse fails.
  std::uint8_t edf = r.Byte();
  if (edf & edfPort) s.port = r.Short();
  if (edf & edfSteamId) s.steamId = r.LongLong();
  if (edf & edfSourceTv) {
    s.sourceTvPort = r.Short();
    s.sourceTvName = r.String();
  }
  if (edf & edfKeywords) s.keywords = r.String();
  if (edf & edfGameId) s.gameId = r.LongLong();
  return r.Ok();
}

bool readGoldSrc(Reader& r, ServerInfo& s) {
  s.address = r.String();
  s.name = r.String();
  s.map = r.String();
  s.folder = r.String();
  s.game = r.String();
  s.players = r.Byte();
  s.maxPlayers = r.Byte();
  s.protocol = r.Byte();
  s.serverType = r.Byte();
  s.environment = r.Byte();
  s.visibility = r.Byte();
  s.isMod = r.Byte();
  // The mod block is present only when isMod is 1, and its fields come before the VAC byte.
  if (r.Ok() && s.isMod == 1) {
    s.modLink = r.String();
    s.modDownloadLink = r.String();
    r.Byte();  // always NUL
    s.modVersion = r.Long();
    s.modSize = r.Long();
    s.modType = r.Byte();
    s.modDll = r.Byte();
  }
  s.vac = r.Byte();
  s.bots = r.Byte();
  return r.Ok();
}

}  // namespace

bool IsQueryDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 5 || std::memcmp(datagram.data(), simpleHeader, 4) != 0) return false;
  switch (datagram[4]) {
    case requestType:
      // The query text must be present without its NUL; the NUL and any challenge after it are not
      // checked.
      return datagram.size() >= 5 + std::size(queryText) - 1 &&
             std::memcmp(datagram.data() + 5, queryText, std::size(queryText) - 1) == 0;
    case 'U':  // players
    case 'V':  // rules
    case 'W':  // the old challenge request
    case sourceInfoType:
    case goldSrcInfoType:
    case 'D':  // players reply
    case 'E':  // rules reply
      return true;
    default: return false;
  }
}

bool IsChallenge(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 5 && std::memcmp(datagram.data(), simpleHeader, 4) == 0 && datagram[4] == challengeType;
}

bool IsSplit(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 4 && std::memcmp(datagram.data(), splitHeader, 4) == 0;
}

bool IsGameSplitStart(std::span<const std::uint8_t> datagram) {
  if (!IsSplit(datagram) || datagram.size() < sourceSplitHeader) return false;
  const std::uint8_t total = datagram[8];
  const std::uint8_t number = datagram[9];
  // Only the first fragment of an uncompressed split of 2 to maxGameSplitTotal pieces qualifies.
  if (number != 0 || total < 2 || total > maxGameSplitTotal || (datagram[7] & compressedSplit)) return false;
  auto simpleAt = [&](std::size_t at) {
    return datagram.size() >= at + 4 && std::memcmp(datagram.data() + at, simpleHeader, 4) == 0;
  };
  // True only when the four 0xFF bytes follow neither the 12-byte nor the 10-byte header.
  return !simpleAt(sourceSplitHeader) && !simpleAt(oldSourceSplitHeader);
}

std::vector<std::uint8_t> InfoRequest(const Challenge* challenge) {
  std::vector<std::uint8_t> out(std::begin(simpleHeader), std::end(simpleHeader));
  out.push_back(requestType);
  // std::end(queryText) includes the NUL, so the text goes out NUL-ended, with the challenge
  // bytes, if any, after it.
  out.insert(out.end(), std::begin(queryText), std::end(queryText));
  if (challenge) out.insert(out.end(), challenge->begin(), challenge->end());
  return out;
}

Reply ParseReply(std::span<const std::uint8_t> datagram) {
  Reply out;
  if (datagram.size() < 5 || std::memcmp(datagram.data(), simpleHeader, 4) != 0) return out;
  Reader r(datagram.subspan(5));
  switch (datagram[4]) {
    case challengeType:
      // A challenge reply needs four challenge bytes after the type byte, so at least 9 bytes in
      // all.
      if (datagram.size() < 9) return out;
      std::memcpy(out.challenge.data(), datagram.data() + 5, 4);
      out.kind = Reply::Kind::Challenge;
      return out;
    case sourceInfoType:
      if (readSource(r, out.info)) out.kind = Reply::Kind::Info;
      return out;
    case goldSrcInfoType:
      if (readGoldSrc(r, out.info)) out.kind = Reply::Kind::Info;
      return out;
    default: return out;
  }
}

std::vector<std::uint8_t> Exchange::Start() {
  // Start resets the exchange, so one Exchange can run query after query. The first request counts
  // as round 1.
  rounds_ = 1;
  done_ = false;
  return InfoRequest();
}

Exchange::Step Exchange::OnDatagram(std::span<const std::uint8_t> datagram) {
  // After an answer or a give-up, further datagrams get a default Step.
  if (done_) return {};
  Reply reply = ParseReply(datagram);
  switch (reply.kind) {
    case Reply::Kind::Invalid: return {};
    case Reply::Kind::Challenge:
      // rounds_ counts the requests sent. Once MaxRounds have gone out, another challenge ends the
      // exchange instead of sending more.
      if (rounds_ >= MaxRounds) {
        done_ = true;
        return {Step::Kind::GiveUp, {}, {}};
      }
      ++rounds_;
      return {Step::Kind::Send, InfoRequest(&reply.challenge), {}};
    case Reply::Kind::Info: done_ = true; return {Step::Kind::Answer, {}, std::move(reply.info)};
  }
  return {};
}

}  // namespace steam::a2s
