#pragma once
// The version manifest and the check whether another build should be running.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/https.h"

namespace update {

struct DownloadInfo {
  std::string Url;
  std::string Checksum;
};

struct VersionInfo {
  std::int64_t Version = 0;
  std::map<std::string, DownloadInfo> Download;
};

// Reads the first JSON value of `body` as a manifest; whatever follows it is not examined.
base::Result<VersionInfo> decodeManifest(std::span<const std::uint8_t> body);

// The whole manifest request may take this long: a server that accepts and never answers
// must not hold the update screen for ever.
inline constexpr std::chrono::milliseconds ManifestTimeLimit{60000};
platform::HttpLimits ManifestLimits();

// Nothing when the manifest names `ownVersion`; this platform's entry when it names another.
base::Result<std::optional<DownloadInfo>> checkForUpdates(const std::string& manifestUrl, std::int64_t ownVersion,
                                                          const platform::HttpLimits& limits);
// With the build's own settings.
base::Result<std::optional<DownloadInfo>> checkForUpdates();

}  // namespace update
