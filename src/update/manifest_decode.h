#pragma once
// The version manifest's records and its decoder. Kept free of the project's error type, so
// that the fuzzing build (another compiler and library) can take this file alone.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace update {

struct DownloadInfo {
  std::string Url;
  std::string Checksum;
  // Further addresses of the same file ("urls"), tried in order after Url.
  std::vector<std::string> Urls{};
  // The manifest's version, on the entry that checkForUpdates returns.
  std::int64_t Version = 0;
};

// The share of machines, in per cent, that the version is offered to; the whole range unless
// the manifest says otherwise.
inline constexpr int WholeRollout = 100;

struct VersionInfo {
  std::int64_t Version = 0;
  std::map<std::string, DownloadInfo> Download;
  int Rollout = WholeRollout;
};

// Reads the first JSON value of `body` into `info`; whatever follows it is not examined.
// Members match by exact name, else ignoring letter case; null or missing leaves the default,
// and a null in "urls" adds nothing.
// Returns the error's text when the body is not a manifest.
std::optional<std::string> decodeManifestInto(std::span<const std::uint8_t> body, VersionInfo& info);

}  // namespace update
