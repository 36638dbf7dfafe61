#pragma once
// The version manifest and the check whether another build should be running.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/https.h"
#include "update/manifest_decode.h"

namespace update {

base::Result<VersionInfo> decodeManifest(std::span<const std::uint8_t> body);

// The whole manifest request may take this long: a server that accepts and never answers
// must not hold the update screen for ever.
inline constexpr std::chrono::milliseconds ManifestTimeLimit{60000};
// A manifest is a few hundred bytes; a larger body is refused before it is held or decoded.
inline constexpr std::size_t MaxManifestBody = std::size_t{1} << 20;
platform::HttpLimits ManifestLimits();

// Nothing when the manifest names `ownVersion`; this platform's entry when it names another.
// With a `publicKey` (minisign's base64 line) the manifest counts only when its signature file
// verifies and its trusted comment names its version and a signing time no earlier than
// `releaseTime` (checkTrustedComment); empty, manifests are taken unsigned.
base::Result<std::optional<DownloadInfo>> checkForUpdates(const std::string& manifestUrl, std::int64_t ownVersion,
                                                          const platform::HttpLimits& limits,
                                                          std::string_view publicKey = {},
                                                          std::optional<std::int64_t> releaseTime = std::nullopt);
// With the build's own settings; `closed` ends the requests at once.
base::Result<std::optional<DownloadInfo>> checkForUpdates(std::stop_token closed);

}  // namespace update
