// libFuzzer target for the A2S reply parser and exchange: any datagram gives a challenge, an
// answer or nothing, never a crash, an over-read or undefined behaviour. The input is also tried
// behind each reply header, so the fuzzer works on the fields rather than on finding a header.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "steam/a2s.h"

namespace {

void exercise(const std::vector<std::uint8_t>& datagram) {
  steam::a2s::Reply r = steam::a2s::ParseReply(datagram);
  if (r.kind == steam::a2s::Reply::Kind::Info && r.info.name.size() >= datagram.size()) __builtin_trap();
  steam::a2s::Exchange exchange;
  exchange.Start();
  for (int i = 0; i < 4; ++i) {
    auto step = exchange.OnDatagram(datagram);
    if (step.kind == steam::a2s::Exchange::Step::Kind::Send && step.request.size() != 29) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> datagram(data, data + size);
  exercise(datagram);
  for (std::uint8_t type : {0x49, 0x6D, 0x41}) {
    std::vector<std::uint8_t> framed{0xFF, 0xFF, 0xFF, 0xFF, type};
    framed.insert(framed.end(), data, data + size);
    exercise(framed);
  }
  return 0;
}
