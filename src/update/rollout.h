#pragma once
// A staged rollout: a manifest may offer its version to a share of the machines only. Each
// machine draws its place from its own identity and the offered version, so the place stays the
// same at every start, differs between releases, needs no file and is never sent anywhere.
#include <cstdint>
#include <optional>
#include <string>

namespace update {

// A machine without an identity takes the last place: it updates last.
inline constexpr int NoIdentityBucket = 99;

// The machine's place from 0 to 99 for `version`: the first 8 bytes of SHA-256(identity + the
// version's decimal text), read as a big-endian unsigned number, mod 100.
int rolloutBucket(const std::optional<std::string>& identity, std::int64_t version);

// Whether the machine in `bucket` takes a version that is offered to `percent` % of machines.
inline bool inRollout(int bucket, int percent) {
  return bucket < percent;
}

}  // namespace update
