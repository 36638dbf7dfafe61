#pragma once
// The version manifest and the check whether another build should be running.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/https.h"
#include "update/manifest_decode.h"

namespace update {

base::Result<VersionInfo> decodeManifest(std::span<const std::uint8_t> body);

// The whole check may take this long, whatever the number of manifest URLs: a server that
// accepts and never answers must not hold the update screen for ever.
inline constexpr std::chrono::milliseconds ManifestTimeLimit{60000};
// A manifest is a few hundred bytes; a larger body is refused before it is held or decoded.
inline constexpr std::size_t MaxManifestBody = std::size_t{1} << 20;
platform::HttpLimits ManifestLimits();

// The build's manifest URLs: VersionManifestUrl, then its mirrors in order.
std::vector<std::string> ManifestUrls();

// The host that `url` names, with its port when the URL gives one and without any user name or
// password: how the log names the place that failed.
std::string urlHost(const std::string& url);

// Nothing when the manifest names `ownVersion`, or offers its version to a share of the
// machines (its "rollout") that leaves out the machine of `identity`; this platform's entry when
// it names another version.
// The URLs are tried in order. One that yields no manifest (no answer, a body that does not
// decode, or, with a `publicKey`, a signature that fails) lets the next one try, with a line
// in the log; when all fail, the last failure is returned. `limits.total` bounds the whole
// check: each URL gets an equal share of the time left, so one that hangs leaves the later
// ones theirs.
// With a `publicKey` (minisign's base64 line) a manifest counts only when its signature file
// verifies and its trusted comment names its version and a signing time no earlier than
// `releaseTime` (checkTrustedComment); empty, manifests are taken unsigned.
base::Result<std::optional<DownloadInfo>> checkForUpdates(std::span<const std::string> manifestUrls,
                                                          std::int64_t ownVersion, const platform::HttpLimits& limits,
                                                          std::string_view publicKey = {},
                                                          std::optional<std::int64_t> releaseTime = std::nullopt,
                                                          const std::optional<std::string>& identity = std::nullopt);
// One manifest URL.
base::Result<std::optional<DownloadInfo>> checkForUpdates(const std::string& manifestUrl, std::int64_t ownVersion,
                                                          const platform::HttpLimits& limits,
                                                          std::string_view publicKey = {},
                                                          std::optional<std::int64_t> releaseTime = std::nullopt,
                                                          const std::optional<std::string>& identity = std::nullopt);
// With the build's own settings and this machine's identity; `closed` ends the requests at once.
base::Result<std::optional<DownloadInfo>> checkForUpdates(std::stop_token closed);

}  // namespace update
