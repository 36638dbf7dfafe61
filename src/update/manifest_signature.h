#pragma once
// Signed manifests: the maker signs version.json offline with minisign, and a build that
// carries the matching public key trusts only a manifest whose signature file verifies. The
// HTTPS server alone then cannot steer which build players run.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/https.h"

namespace update {

// Where the manifest's signature file is published: beside it, named "<manifest>.minisig".
std::string signatureUrl(const std::string& manifestUrl);

// Verifies `body` against the text of a minisign signature file with `publicKey`, minisign's
// base64 public key line. Both forms that minisign writes are accepted: the legacy signature
// of the body ("Ed") and the prehashed one of its BLAKE2b-512 ("ED"). The key ids must match,
// and the trusted comment's own signature must verify too. Errors begin "manifest signature: ".
base::Status verifyManifestSignature(std::span<const std::uint8_t> body, std::span<const std::uint8_t> signatureFile,
                                     std::string_view publicKey);

// Fetches the signature file of `manifestUrl` with `limits` and verifies `body` with it.
base::Status checkManifestSignature(const std::string& manifestUrl, std::span<const std::uint8_t> body,
                                    std::string_view publicKey, const platform::HttpLimits& limits);

}  // namespace update
