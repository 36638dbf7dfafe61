// libFuzzer target for the manifest decoder: any bytes give a manifest or an error, never a
// crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>

#include "update/manifest_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  update::VersionInfo info;
  auto problem = update::decodeManifestInto({data, size}, info);
  if (problem && problem->empty()) __builtin_trap();  // every error has a text
  if (!problem && (info.Rollout < 1 || info.Rollout > 100)) __builtin_trap();
  for (const auto& [name, entry] : info.Download) {
    if (name.size() + entry.Url.size() + entry.Checksum.size() == static_cast<std::size_t>(-1)) __builtin_trap();
    for (const auto& url : entry.Urls) {
      if (url.size() == static_cast<std::size_t>(-1)) __builtin_trap();
    }
  }
  return 0;
}
