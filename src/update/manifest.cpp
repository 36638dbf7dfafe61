#include "update/manifest.h"

#include <cstdio>

#include "base/log.h"
#include "base/settings.h"
#include "platform/build_platform.h"
#include "update/manifest_signature.h"

namespace update {

base::Result<VersionInfo> decodeManifest(std::span<const std::uint8_t> body) {
  VersionInfo info;
  if (auto problem = decodeManifestInto(body, info)) return base::Fail(*problem);
  return info;
}

platform::HttpLimits ManifestLimits() {
  platform::HttpLimits limits;
  limits.total = ManifestTimeLimit;
  limits.maxBody = MaxManifestBody;
  limits.tooLargeText = "manifest larger than 1 MiB";
  return limits;
}

base::Result<std::optional<DownloadInfo>> checkForUpdates(const std::string& manifestUrl, std::int64_t ownVersion,
                                                          const platform::HttpLimits& limits,
                                                          std::string_view publicKey,
                                                          std::optional<std::int64_t> releaseTime) {
  LOG_TEXT("Checking for updates");
  auto response = platform::HttpGet(manifestUrl, limits);
  if (!response) return std::unexpected(response.error());
  // The status code is not examined: whatever arrived is read as the manifest.
  if (response->bodyError) return std::unexpected(*response->bodyError);
  std::optional<std::string> trustedComment;
  if (!publicKey.empty()) {
    auto comment = checkManifestSignature(manifestUrl, response->body, publicKey, limits);
    if (!comment) return std::unexpected(comment.error());
    trustedComment = std::move(*comment);
  }
  auto info = decodeManifest(response->body);
  response->body = {};
  if (!info) return std::unexpected(info.error());
  if (trustedComment) {
    if (base::Status current = checkTrustedComment(*trustedComment, info->Version, releaseTime); !current) {
      return std::unexpected(current.error());
    }
  }

  if (info->Version == ownVersion) {
    LOG_TEXT("No updates available");
    return std::nullopt;
  }
  auto entry = info->Download.find(platform::PlatformName);
  if (entry == info->Download.end() || entry->second.Url.empty()) {
    char text[128];
    std::snprintf(text, sizeof text, "no download available for %s", platform::PlatformName);
    return base::Fail(text);
  }
  DownloadInfo download = entry->second;
  download.Version = info->Version;
  return download;
}

base::Result<std::optional<DownloadInfo>> checkForUpdates(std::stop_token closed) {
  platform::HttpLimits limits = ManifestLimits();
  limits.stop = std::move(closed);
  return checkForUpdates(std::string(settings::VersionManifestUrl), settings::Version, limits,
                         settings::UpdatePublicKey, settings::ReleaseTime);
}

}  // namespace update
