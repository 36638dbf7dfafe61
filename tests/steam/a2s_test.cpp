// The A2S_INFO exchange fed with replies as servers send them, and as they break.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "a2s_replies.h"
#include "steam/a2s.h"
#include "steam/server_query.h"

namespace {

using namespace a2s_test;
using steam::a2s::Exchange;
using Kind = Exchange::Step::Kind;

const std::string requestText = std::string("\xFF\xFF\xFF\xFFTSource Engine Query", 24) + std::string(1, '\0');

std::string text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

struct Outcome {
  std::vector<std::string> sent;  // every request, the first one included
  Kind end = Kind::Wait;          // Answer, GiveUp, or Wait (no answer yet: the time limit decides)
  steam::a2s::ServerInfo info;
};

Outcome play(const std::vector<Bytes>& replies) {
  Exchange exchange;
  Outcome out;
  out.sent.push_back(text(exchange.Start()));
  for (const Bytes& r : replies) {
    Exchange::Step step = exchange.OnDatagram(r.b);
    if (step.kind == Kind::Send) out.sent.push_back(text(step.request));
    if (step.kind == Kind::Answer || step.kind == Kind::GiveUp) {
      if (out.end == Kind::Wait) {
        out.end = step.kind;
        out.info = step.info;
      }
    }
  }
  return out;
}

std::string withChallenge(std::uint32_t c) {
  std::string s = requestText;
  for (int i = 0; i < 4; ++i) s += char((c >> (8 * i)) & 0xFF);
  return s;
}

TEST(A2sExchange, RepliesAsServersSendThem) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
    std::vector<std::string> sent;
    Kind end;
    std::string name;
  };
  Bytes split{{0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, {}, {}};
  const Case cases[] = {
      {"plain 49", {sourceReply()}, {requestText}, Kind::Answer, "ZORV #1"},
      {"challenge, then 49",
       {challengeReply(0x0A0B0C0D), sourceReply()},
       {requestText, withChallenge(0x0A0B0C0D)},
       Kind::Answer,
       "ZORV #1"},
      {"6D, then 49: the first answer counts",
       {goldSrcReply(), sourceReply()},
       {requestText},
       Kind::Answer,
       "ZORV GoldSrc"},
      {"challenge for ever: three rounds, then no answer",
       {challengeReply(1), challengeReply(2), challengeReply(3), challengeReply(4), sourceReply()},
       {requestText, withChallenge(1), withChallenge(2)},
       Kind::GiveUp,
       ""},
      {"split reply: no answer", {split}, {requestText}, Kind::Wait, ""},
      {"split reply, then a whole one", {split, sourceReply()}, {requestText}, Kind::Answer, "ZORV #1"},
      {"short challenge: ignored",
       {Bytes{{0xFF, 0xFF, 0xFF, 0xFF, 0x41, 1, 2}, {}, {}}},
       {requestText},
       Kind::Wait,
       ""},
      {"unknown type: ignored", {header(0x44).byte(0)}, {requestText}, Kind::Wait, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = play(c.replies);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(o.info.name, c.name);
  }
}

TEST(A2sReply, SourceReplyInFull) {
  steam::a2s::Reply r = steam::a2s::ParseReply(sourceReply().b);
  ASSERT_EQ(r.kind, steam::a2s::Reply::Kind::Info);
  const steam::a2s::ServerInfo& s = r.info;
  EXPECT_EQ(s.protocol, 17);
  EXPECT_EQ(s.name, "ZORV #1");
  EXPECT_EQ(s.map, "de_dust2");
  EXPECT_EQ(s.folder, "cstrike");
  EXPECT_EQ(s.game, "Counter-Strike: Source");
  EXPECT_EQ(s.appId, 240);
  EXPECT_EQ(s.players, 12);
  EXPECT_EQ(s.maxPlayers, 32);
  EXPECT_EQ(s.bots, 2);
  EXPECT_EQ(s.serverType, 'd');
  EXPECT_EQ(s.environment, 'l');
  EXPECT_EQ(s.visibility, 0);
  EXPECT_EQ(s.vac, 1);
  EXPECT_EQ(s.version, "1.0.0.71");
  EXPECT_EQ(s.port, 27015);
  EXPECT_EQ(s.steamId, 90071992547409921ull);
  EXPECT_EQ(s.sourceTvPort, 27020);
  EXPECT_EQ(s.sourceTvName, "ZORV TV");
  EXPECT_EQ(s.keywords, "alltalk,increased_maxplayers");
  EXPECT_EQ(s.gameId, 240u);
  EXPECT_FALSE(s.shipMode);
}

TEST(A2sReply, OtherForms) {
  using steam::a2s::ParseReply;
  // Without the extra-data flag byte (older servers), and with only some of its bits.
  Bytes bare = header(0x49);
  bare.byte(17).str("Old").str("cs_office").str("cstrike").str("CS").shortLe(240);
  bare.byte(1).byte(16).byte(0).byte('l').byte('w').byte(1).byte(0).str("1.0");
  auto r = ParseReply(bare.b);
  ASSERT_EQ(r.kind, steam::a2s::Reply::Kind::Info);
  EXPECT_EQ(r.info.version, "1.0");
  EXPECT_FALSE(r.info.port);
  Bytes some = bare;
  some.byte(0x20).str("kw");
  r = ParseReply(some.b);
  ASSERT_EQ(r.kind, steam::a2s::Reply::Kind::Info);
  EXPECT_EQ(r.info.keywords, "kw");
  EXPECT_FALSE(r.info.steamId);
  // The Ship carries three more bytes before the version.
  Bytes ship = header(0x49);
  ship.byte(7).str("Ship").str("batavier").str("ship").str("The Ship").shortLe(2400);
  ship.byte(3).byte(8).byte(0).byte('d').byte('w').byte(0).byte(0).byte(1).byte(2).byte(180).str("1.2");
  r = ParseReply(ship.b);
  ASSERT_EQ(r.kind, steam::a2s::Reply::Kind::Info);
  EXPECT_EQ(r.info.shipMode, (std::array<std::uint8_t, 3>{1, 2, 180}));
  EXPECT_EQ(r.info.version, "1.2");
  // GoldSrc.
  r = ParseReply(goldSrcReply().b);
  ASSERT_EQ(r.kind, steam::a2s::Reply::Kind::Info);
  EXPECT_EQ(r.info.address, "127.0.0.1:27015");
  EXPECT_EQ(r.info.map, "de_inferno");
  EXPECT_EQ(r.info.players, 5);
  EXPECT_EQ(r.info.maxPlayers, 20);
  EXPECT_EQ(r.info.protocol, 47);
  EXPECT_EQ(r.info.modDownloadLink, "http://mod.example/dl");
  EXPECT_EQ(r.info.modSize, 184000u);
  EXPECT_EQ(r.info.vac, 1);
  EXPECT_EQ(r.info.bots, 0);
}

// Cut anywhere short of its last field, or with a string that lost its NUL, a reply is no
// answer; the parser reads nothing past the bytes it was given (a copy of exactly that size
// lets AddressSanitizer catch an over-read).
TEST(A2sReply, IncompleteRepliesAreNoAnswer) {
  for (const Bytes& full : {sourceReply(), goldSrcReply(), challengeReply(7)}) {
    std::size_t cuts = 0;
    for (std::size_t n = 0; n < full.b.size(); ++n) {
      std::vector<std::uint8_t> cut(full.b.begin(), full.b.begin() + n);
      // A 49 reply may end after its version (field 14 after the header): the extra data is
      // optional as a whole.
      bool wholeWithoutExtra = full.b[4] == 0x49 && n == full.fieldEnds[14];
      if (wholeWithoutExtra) continue;
      SCOPED_TRACE(n);
      EXPECT_EQ(steam::a2s::ParseReply(cut).kind, steam::a2s::Reply::Kind::Invalid);
      ++cuts;
    }
    EXPECT_GE(cuts, full.b.size() - 1);
  }
  // The reply ends inside each of its strings in turn, before the NUL.
  for (const Bytes& full : {sourceReply(), goldSrcReply()}) {
    for (std::size_t i : full.nuls) {
      std::vector<std::uint8_t> noNul(full.b.begin(), full.b.begin() + i);
      noNul.push_back('x');
      EXPECT_EQ(steam::a2s::ParseReply(noNul).kind, steam::a2s::Reply::Kind::Invalid) << i;
    }
  }
}

// What a server says of itself, as the tooltip shows it and the log writes it: name and map cut
// to 64 and 32 characters (not bytes), and in the tooltip no character that breaks its line or
// turns its text around.
TEST(ServerStatusText, ServerTextInTooltipAndLog) {
  struct Case {
    const char* what;
    std::string name, map;
    std::string tooltip, log;  // the name and map parts of each
  };
  const std::string e = "\u00E9";    // é, two bytes
  const std::string cut = "\u2026";  // …
  const std::string rlo = "\u202E";  // right-to-left override
  const Case cases[] = {
      {"plain", "ZORV #1", "de_dust2", "ZORV #1 \u00B7 de_dust2", "ZORV #1, de_dust2"},
      {"64 characters stay whole", std::string(64, 'n'), std::string(32, 'm'),
       std::string(64, 'n') + " \u00B7 " + std::string(32, 'm'), std::string(64, 'n') + ", " + std::string(32, 'm')},
      {"longer ones are cut", std::string(650, 'n'), std::string(33, 'm'),
       std::string(63, 'n') + cut + " \u00B7 " + std::string(31, 'm') + cut,
       std::string(63, 'n') + cut + ", " + std::string(31, 'm') + cut},
      {"characters, not bytes",
       [&] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += e;
         return s;
       }(),
       "m",
       [&] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += e;
         return s;
       }() +
           " \u00B7 m",
       [&] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += e;
         return s;
       }() +
           ", m"},
      {"a cut never splits a character", std::string(62, 'n') + e + e + e, "m",
       std::string(62, 'n') + e + cut + " \u00B7 m", std::string(62, 'n') + e + cut + ", m"},
      {"line breaks and controls",
       "A\nB\rC\tD\x7F"
       "E\xC2\x85"
       "F",
       "de\x1b[2J", "A?B?C?D?E?F \u00B7 de?[2J",
       "A\nB\rC\tD\x7F"
       "E\xC2\x85"
       "F, de\x1b[2J"},
      {"bidirectional controls", "abc" + rlo + "def\u2066x\u2069\u200F", "m", "abc?def?x?? \u00B7 m",
       "abc" + rlo + "def\u2066x\u2069\u200F, m"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3"
       "c\xE2\x82"
       "d\xC0\xAF"
       "e\xED\xA0\x80",
       "m", "a?b?c??d??e??? \u00B7 m",
       "a\xFF"
       "b\xC3"
       "c\xE2\x82"
       "d\xC0\xAF"
       "e\xED\xA0\x80, m"},
      {"other scripts stay", "\u041A\u0425 \u6E38\u620F \U0001F3AE", "m",
       "\u041A\u0425 \u6E38\u620F \U0001F3AE \u00B7 m", "\u041A\u0425 \u6E38\u620F \U0001F3AE, m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    steam::ServerStatus s{true, {}, std::chrono::milliseconds(12)};
    s.info.name = c.name;
    s.info.map = c.map;
    s.info.players = 3;
    s.info.maxPlayers = 10;
    EXPECT_EQ(steam::StatusTooltipText(s), c.tooltip + " \u00B7 3/10 players \u00B7 12 ms");
    EXPECT_EQ(steam::StatusLogText(s), "Server status: " + c.log + ", 3/10 players, 12 ms");
  }
}

}  // namespace
