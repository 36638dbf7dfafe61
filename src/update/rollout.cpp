/*
 * Hashes the machine's identity together with the offered version into a place from 0 to 99 that
 * stays the same for each release.
 */
#include "update/rollout.h"

#include "platform/sha256.h"

namespace update {

int rolloutBucket(const std::optional<std::string>& identity, std::int64_t version) {
  if (!identity) return NoIdentityBucket;
  std::string text = *identity + std::to_string(version);
  platform::Sha256Digest digest = platform::Sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::uint64_t number = 0;
  // The first digest byte ends up as the highest byte, so bytes 01 00 00 00 00 00 00 00 give 2^56.
  for (int i = 0; i < 8; ++i) number = number << 8 | digest[i];
  return static_cast<int>(number % 100);
}

}  // namespace update
