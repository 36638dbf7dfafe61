#pragma once
// Signed manifests: the maker signs version.json offline with minisign, and a build that
// carries the matching public key trusts only a manifest whose signature file verifies. A
// signature alone proves only that the maker once wrote the manifest, so its trusted comment
// names the version and the signing time, "version:17 time:1797500000": the server can then
// serve no other body under it, and no manifest signed before the running build was released.
#include <cstdint>
#include <optional>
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
// and the trusted comment's own signature must verify too. Returns that verified comment.
// Errors begin "manifest signature: ".
base::Result<std::string> verifyManifestSignature(std::span<const std::uint8_t> body,
                                                  std::span<const std::uint8_t> signatureFile,
                                                  std::string_view publicKey);

// Fetches the signature file of `manifestUrl` with `limits` and verifies `body` with it.
base::Result<std::string> checkManifestSignature(const std::string& manifestUrl, std::span<const std::uint8_t> body,
                                                 std::string_view publicKey, const platform::HttpLimits& limits);

// A verified trusted comment against the manifest it signs: blank-separated "key:value"
// fields in any order, of which "version" (the body's version) and "time" (Unix seconds of the
// signing) must each stand exactly once, as decimal numbers; other fields are ignored. The
// signing time must not be before `releaseTime`, when the build has one. Errors begin
// "manifest signature: ".
base::Status checkTrustedComment(std::string_view comment, std::int64_t bodyVersion,
                                 std::optional<std::int64_t> releaseTime);

}  // namespace update
