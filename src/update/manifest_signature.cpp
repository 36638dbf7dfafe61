/*
 * Checks a manifest against a minisign signature file. signatureUrl places that file beside the
 * manifest, and checkManifestSignature fetches it and hands it to verifyManifestSignature. That
 * function decodes the build's base64 key and the file's four lines, matches key ids, verifies the
 * Ed25519 signature over the body or its BLAKE2b digest, then verifies the global signature over
 * those signature bytes plus the trusted comment. The verified comment it returns is parsed by
 * checkTrustedComment, which the caller runs after decoding the manifest, so that the manifest's
 * version can be compared.
 */
#include "update/manifest_signature.h"

#include <sodium.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace update {
namespace {

// minisign's layouts: a public key is algorithm, key id and Ed25519 key; a signature line is
// algorithm, key id and Ed25519 signature.
constexpr std::size_t keyIdBytes = 8;
// 2 tag bytes, 8 of key id and 32 of Ed25519 key: 42 bytes; a signature line decodes to 2 + 8 + 64
// = 74.
constexpr std::size_t publicKeyBytes = 2 + keyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signatureBytes = 2 + keyIdBytes + crypto_sign_BYTES;

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";

// Every error here, transport failures included, goes through this to carry the "manifest
// signature: " prefix.
std::unexpected<base::Error> failure(const std::string& text) {
  return base::Fail("manifest signature: " + text);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fromBase64(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  std::size_t length = 0;
  const char* end = nullptr;
  // Only an exact N-byte decoding of the whole text passes. More than N bytes fails for lack of
  // room, fewer fails the length test, and a stray character stops decoding early and fails the
  // `end` test. No characters are passed as ignorable, so even a space is stray.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != N || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return out;
}

// minisign prints key ids as the little-endian number in upper-case hexadecimal.
std::string keyIdText(const std::uint8_t* id) {
  std::uint64_t value = 0;
  // Read from the last byte to the first, so id[0] is least significant: bytes 01 00 00 00 00 00
  // 00 00 print as 0000000000000001.
  for (std::size_t i = keyIdBytes; i-- > 0;) value = value << 8 | id[i];
  char text[20];
  std::snprintf(text, sizeof text, "%016" PRIX64, value);
  return text;
}

// The file's lines without their line ends (minisign writes "\n"; "\r\n" survives an editor).
std::vector<std::string_view> linesOf(std::span<const std::uint8_t> file) {
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::vector<std::string_view> lines;
  // At most four lines are split off; anything after them is not examined. A last line without a
  // line end still counts, and a trailing "\n" adds no empty line, because the loop stops on empty
  // text.
  while (!text.empty() && lines.size() < 4) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

std::string signatureUrl(const std::string& manifestUrl) {
  std::size_t query = manifestUrl.find_first_of("?#");
  if (query == std::string::npos) return manifestUrl + ".minisig";
  return manifestUrl.substr(0, query) + ".minisig" + manifestUrl.substr(query);
}

base::Result<std::string> verifyManifestSignature(std::span<const std::uint8_t> body,
                                                  std::span<const std::uint8_t> signatureFile,
                                                  std::string_view publicKey) {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure and
  // repeated calls are harmless.
  if (sodium_init() < 0) return failure("the signature library could not start");
  auto key = fromBase64<publicKeyBytes>(publicKey);
  if (!key || std::memcmp(key->data(), "Ed", 2) != 0) return failure("the build's public key is malformed");

  std::vector<std::string_view> lines = linesOf(signatureFile);
  if (lines.size() < 4 || !lines[0].starts_with(untrustedPrefix) || !lines[2].starts_with(trustedPrefix)) {
    return failure("the signature file is not one that minisign writes");
  }
  auto signature = fromBase64<signatureBytes>(lines[1]);
  // The global signature has no tag or key id: it is crypto_sign_BYTES (64) alone.
  auto global = fromBase64<crypto_sign_BYTES>(lines[3]);
  if (!signature || !global) return failure("the signature file holds no valid signature");

  bool prehashed;
  if (std::memcmp(signature->data(), "Ed", 2) == 0) {
    prehashed = false;
  } else if (std::memcmp(signature->data(), "ED", 2) == 0) {
    prehashed = true;
  } else {
    return failure("unsupported signature algorithm");
  }
  const std::uint8_t* signatureKeyId = signature->data() + 2;
  const std::uint8_t* trustedKeyId = key->data() + 2;
  if (std::memcmp(signatureKeyId, trustedKeyId, keyIdBytes) != 0) {
    return failure("signed with key id " + keyIdText(signatureKeyId) + ", but this build trusts key id " +
                   keyIdText(trustedKeyId));
  }

  const std::uint8_t* ed25519Key = key->data() + 2 + keyIdBytes;
  const std::uint8_t* ed25519Signature = signature->data() + 2 + keyIdBytes;
  // crypto_generichash_BYTES_MAX is 64, the BLAKE2b-512 size that the prehashed form signs; the
  // hash is unkeyed.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  std::span<const std::uint8_t> message = body;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), body.data(), body.size(), nullptr, 0);
    // `message` now points into `digest`, which lives until the verification below.
    message = digest;
  }
  if (crypto_sign_verify_detached(ed25519Signature, message.data(), message.size(), ed25519Key) != 0) {
    return failure("the signature does not match the manifest");
  }

  // The trusted comment is signed together with the signature, so neither can be swapped.
  std::string_view comment = lines[2].substr(trustedPrefix.size());
  // The signed text is the 64 signature bytes followed by the comment text after its prefix.
  std::vector<std::uint8_t> signedComment(ed25519Signature, ed25519Signature + crypto_sign_BYTES);
  signedComment.insert(signedComment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signedComment.data(), signedComment.size(), ed25519Key) != 0) {
    return failure("the trusted comment's signature does not verify");
  }
  // The comment is verified but not yet checked; the caller must still run checkTrustedComment.
  return std::string(comment);
}

base::Result<std::string> checkManifestSignature(const std::string& manifestUrl, std::span<const std::uint8_t> body,
                                                 std::string_view publicKey, const platform::HttpLimits& limits) {
  std::string url = signatureUrl(manifestUrl);
  auto response = platform::HttpGet(url, limits);
  if (!response) return failure(response.error().text);
  if (response->bodyError) return failure(response->bodyError->text);
  // Any status outside 200–299 is refused before the body is read as a signature file: 204 passes,
  // 301 or 404 fails.
  if (response->status / 100 != 2) {
    return failure("no signature file: " + url + " answered with status " + std::to_string(response->status));
  }
  return verifyManifestSignature(body, response->body, publicKey);
}

namespace {

// A decimal number without sign within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
  // At most 18 digits keeps the value below 10^18, within int64's range of about 9.2 × 10^18.
  // Signs, as in "+5" or "-1", and empty text are refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

base::Status checkTrustedComment(std::string_view comment, std::int64_t bodyVersion,
                                 std::optional<std::int64_t> releaseTime) {
  struct Field {
    std::string_view key;
    const char* name;
    std::optional<std::int64_t> value;
  };
  Field fields[] = {{"version", "version", std::nullopt}, {"time", "signing time", std::nullopt}};
  // Words split at each single blank or tab; repeated blanks give empty words, which have no colon
  // and are skipped like any other word without one.
  while (!comment.empty()) {
    std::size_t end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    for (Field& field : fields) {
      // The part before the first colon must match exactly, so "Version:17" is ignored. The value
      // is everything after that colon, so "version:1:2" is refused as not a number.
      if (word.substr(0, colon) != field.key) continue;
      // Two values would leave it to the reader which one counts.
      if (field.value) return failure(std::string("the trusted comment names its ") + field.name + " twice");
      field.value = decimal(word.substr(colon + 1));
      if (!field.value) return failure(std::string("the trusted comment's ") + field.name + " is not a number");
    }
  }
  for (const Field& field : fields) {
    if (!field.value) return failure(std::string("the trusted comment names no ") + field.name);
  }
  // Example: "version:17 time:500" with bodyVersion 17 and releaseTime 400 passes; with
  // releaseTime 600 it fails as signed too early.
  std::int64_t version = *fields[0].value, time = *fields[1].value;
  if (version != bodyVersion) {
    return failure("signed for version " + std::to_string(version) + ", but the manifest names version " +
                   std::to_string(bodyVersion));
  }
  // Without a releaseTime any signing time passes; a time equal to it is accepted.
  if (releaseTime && time < *releaseTime) {
    return failure("signed at " + std::to_string(time) + ", before this build was released at " +
                   std::to_string(*releaseTime) + ": an older manifest served again");
  }
  return {};
}

}  // namespace update
