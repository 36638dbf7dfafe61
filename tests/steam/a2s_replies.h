#pragma once
// Builds A2S replies byte by byte for the tests and the fuzzer's seeds.
#include <cstdint>
#include <string>
#include <vector>

namespace a2s_test {

struct Bytes {
  std::vector<std::uint8_t> b;
  // Offsets where a field ends: a reply cut at any of them (or inside a field) is incomplete.
  std::vector<std::size_t> fieldEnds;
  std::vector<std::size_t> nuls;  // where each string's NUL is

  Bytes& raw(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
    fieldEnds.push_back(b.size());
    return *this;
  }
  Bytes& byte(std::uint8_t v) { return raw({v}); }
  Bytes& shortLe(std::uint16_t v) { return raw({std::uint8_t(v), std::uint8_t(v >> 8)}); }
  Bytes& longLe(std::uint32_t v) {
    return raw({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  Bytes& longLong(std::uint64_t v) {
    longLe(std::uint32_t(v));
    return longLe(std::uint32_t(v >> 32));
  }
  Bytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    nuls.push_back(b.size());
    b.push_back(0);
    fieldEnds.push_back(b.size());
    return *this;
  }
};

inline Bytes header(std::uint8_t type) {
  return Bytes{}.raw({0xFF, 0xFF, 0xFF, 0xFF, type});
}

// A Source reply with every extra-data field.
inline Bytes sourceReply(const std::string& name = "ZORV #1", std::uint8_t players = 12) {
  Bytes r = header(0x49);
  r.byte(17).str(name).str("de_dust2").str("cstrike").str("Counter-Strike: Source").shortLe(240);
  r.byte(players).byte(32).byte(2).byte('d').byte('l').byte(0).byte(1).str("1.0.0.71");
  r.byte(0x80 | 0x10 | 0x40 | 0x20 | 0x01).shortLe(27015).longLong(90071992547409921ull);
  r.shortLe(27020).str("ZORV TV").str("alltalk,increased_maxplayers").longLong(240);
  return r;
}

// The older GoldSrc reply, of a mod.
inline Bytes goldSrcReply() {
  Bytes r = header(0x6D);
  r.str("127.0.0.1:27015").str("ZORV GoldSrc").str("de_inferno").str("cstrike").str("Counter-Strike");
  r.byte(5).byte(20).byte(47).byte('D').byte('L').byte(1).byte(1);
  r.str("http://mod.example").str("http://mod.example/dl").byte(0).longLe(1).longLe(184000).byte(0).byte(1);
  r.byte(1).byte(0);
  return r;
}

inline Bytes challengeReply(std::uint32_t c) {
  return header(0x41).longLe(c);
}

}  // namespace a2s_test
