/*
 * Runs the update check. The build's manifest URLs are tried in order, each with an equal share of
 * the time still left, until one yields a manifest that decodes and, when the build carries a
 * public key, whose signature file and trusted comment verify. That manifest is then weighed
 * against this build's version, this machine's rollout bucket and this platform's download entry.
 * The single-URL and settings-driven overloads both lead into the span overload, and a stop
 * request in the limits ends the loop without asking further hosts.
 */
#include "update/manifest.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/build_platform.h"
#include "platform/machine_identity.h"
#include "update/manifest_signature.h"
#include "update/rollout.h"

namespace update {

// Turns decodeManifestInto's optional problem text into a failure; no problem means the filled
// VersionInfo is returned.
base::Result<VersionInfo> decodeManifest(std::span<const std::uint8_t> body) {
  VersionInfo info;
  if (auto problem = decodeManifestInto(body, info)) return base::Fail(*problem);
  return info;
}

platform::HttpLimits ManifestLimits() {
  platform::HttpLimits limits;
  limits.total = ManifestTimeLimit;
  // The refusal text below quotes this size, 1 << 20 bytes.
  limits.maxBody = MaxManifestBody;
  limits.tooLargeText = "manifest larger than 1 MiB";
  return limits;
}

std::vector<std::string> ManifestUrls() {
  // The primary URL comes first, so mirrors are asked only after it fails.
  std::vector<std::string> urls{std::string(settings::VersionManifestUrl)};
  for (std::string_view mirror : settings::VersionManifestMirrors) urls.emplace_back(mirror);
  return urls;
}

std::string urlHost(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return base::Clip(url);
  start += 3;
  // When nothing follows the authority, npos minus start still exceeds the remaining length, so
  // substr takes the rest of the URL.
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return base::Clip(authority);
}

namespace {

// `limits` with an equal share of the time left before `deadline` among `urlsLeft` URLs. No
// total limit stays none.
platform::HttpLimits shareOf(const platform::HttpLimits& limits, base::TimePoint deadline, std::size_t urlsLeft) {
  // A zero total means unlimited, so every share stays unlimited too.
  if (limits.total.count() == 0) return limits;
  // Example: 60000 ms left with 3 URLs gives the first 20000 ms; if it used all of them, the
  // second gets 40000 / 2 = 20000. Past the deadline `left` is zero or negative, and the max below
  // keeps 1 ms. Callers pass at least 1 for urlsLeft.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SystemClock().Now());
  platform::HttpLimits share = limits;
  // Zero would mean no limit at all.
  share.total = std::max(left / static_cast<std::chrono::milliseconds::rep>(urlsLeft), std::chrono::milliseconds(1));
  return share;
}

// One URL's manifest, its signature checked when the build has a key; the signature file is
// fetched within the URL's own share.
base::Result<VersionInfo> fetchManifest(const std::string& url, const platform::HttpLimits& limits,
                                        std::string_view publicKey, std::optional<std::int64_t> releaseTime) {
  // This URL's own deadline, fixed before the manifest request, so the signature fetch gets only
  // what the manifest download left over.
  const base::TimePoint deadline = base::SystemClock().Now() + limits.total;
  auto response = platform::HttpGet(url, limits);
  if (!response) return std::unexpected(response.error());
  // The status code is not examined: whatever arrived is read as the manifest.
  if (response->bodyError) return std::unexpected(*response->bodyError);
  std::optional<std::string> trustedComment;
  if (!publicKey.empty()) {
    auto comment = checkManifestSignature(url, response->body, publicKey, shareOf(limits, deadline, 1));
    if (!comment) return std::unexpected(comment.error());
    trustedComment = std::move(*comment);
  }
  // Decoding comes after the signature check, so with a key set an unverified body is never
  // decoded.
  auto info = decodeManifest(response->body);
  // Only the decoded VersionInfo is used from here on.
  response->body = {};
  if (!info) return std::unexpected(info.error());
  // The trusted comment is checked only now because it must name the decoded Version.
  if (trustedComment) {
    if (base::Status current = checkTrustedComment(*trustedComment, info->Version, releaseTime); !current) {
      return std::unexpected(current.error());
    }
  }
  return info;
}

// What a manifest that was fetched, verified and decoded means for this build.
base::Result<std::optional<DownloadInfo>> offered(const VersionInfo& info, std::int64_t ownVersion,
                                                  const std::optional<std::string>& identity) {
  // Only equality means no update; any other version, higher or lower, is an offer.
  if (info.Version == ownVersion) {
    LOG_TEXT("No updates available");
    return std::nullopt;
  }
  // A machine left out of the rollout gets no update rather than an error.
  if (!inRollout(rolloutBucket(identity, info.Version), info.Rollout)) {
    LOGF("Version %lld is offered to %d %% of machines; this one waits", static_cast<long long>(info.Version),
         info.Rollout);
    return std::nullopt;
  }
  // Unlike the two cases above, a missing entry or one with an empty Url is an error.
  auto entry = info.Download.find(platform::PlatformName);
  if (entry == info.Download.end() || entry->second.Url.empty()) {
    char text[128];
    std::snprintf(text, sizeof text, "no download available for %s", platform::PlatformName);
    return base::Fail(text);
  }
  DownloadInfo download = entry->second;
  // Decoded entries hold Version 0; the returned copy carries the manifest's version.
  download.Version = info.Version;
  return download;
}

}  // namespace

base::Result<std::optional<DownloadInfo>> checkForUpdates(std::span<const std::string> manifestUrls,
                                                          std::int64_t ownVersion, const platform::HttpLimits& limits,
                                                          std::string_view publicKey,
                                                          std::optional<std::int64_t> releaseTime,
                                                          const std::optional<std::string>& identity) {
  LOG_TEXT("Checking for updates");
  // One deadline for the whole loop, so limits.total bounds all URLs together.
  const base::TimePoint deadline = base::SystemClock().Now() + limits.total;
  // An empty URL list returns this failure without any request.
  base::Result<VersionInfo> info = base::Fail("no manifest URL");
  for (std::size_t i = 0; i < manifestUrls.size(); ++i) {
    info = fetchManifest(manifestUrls[i], shareOf(limits, deadline, manifestUrls.size() - i), publicKey, releaseTime);
    // A close abandons the check: no further host is asked.
    if (info || i + 1 == manifestUrls.size() || limits.stop.stop_requested()) break;
    // Only a failure that has a next URL is logged; the log names hosts through urlHost, without
    // user info.
    LOG_TEXT("Update check at " + urlHost(manifestUrls[i]) + " failed: " + info.error().text + "; trying " +
             urlHost(manifestUrls[i + 1]));
  }
  // When every URL failed, info holds the last failure.
  if (!info) return std::unexpected(info.error());
  return offered(*info, ownVersion, identity);
}

base::Result<std::optional<DownloadInfo>> checkForUpdates(const std::string& manifestUrl, std::int64_t ownVersion,
                                                          const platform::HttpLimits& limits,
                                                          std::string_view publicKey,
                                                          std::optional<std::int64_t> releaseTime,
                                                          const std::optional<std::string>& identity) {
  // A one-element span takes the same path, with the whole time limit for this URL.
  return checkForUpdates(std::span(&manifestUrl, 1), ownVersion, limits, publicKey, releaseTime, identity);
}

base::Result<std::optional<DownloadInfo>> checkForUpdates(std::stop_token closed) {
  platform::HttpLimits limits = ManifestLimits();
  limits.stop = std::move(closed);
  // Every input comes from the build's settings and this machine's identity.
  return checkForUpdates(ManifestUrls(), settings::Version, limits, settings::UpdatePublicKey, settings::ReleaseTime,
                         platform::MachineIdentity());
}

}  // namespace update
