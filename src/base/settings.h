#pragma once
// The program's build-time settings. Each executable links one definition of them, made by
// CMake's zorv_settings(); the program reads no environment, option or file for these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace settings {

extern const std::int64_t Version;
extern const std::string_view VersionManifestUrl;
// Further manifest URLs, tried in order when VersionManifestUrl gives no manifest.
extern const std::span<const std::string_view> VersionManifestMirrors;
extern const std::string_view GameServerHost;     // capture filter
extern const std::string_view GameServerAddress;  // "a.b.c.d:27015", for the connect URI
// minisign public key (its base64 line) that signs the update manifest; empty: unsigned manifests.
extern const std::string_view UpdatePublicKey;
// When the release command made this build (Unix seconds): a signed manifest must be signed no
// earlier. None in a developer's build.
extern const std::optional<std::int64_t> ReleaseTime;
// Whether a reconnect request waits for a game server that answered status queries and has
// stopped answering them, and comes early when a full server frees a slot.
extern const bool ReconnectWaitsForServer;

// The capture driver installer package carried in the executable; empty when the build carries none.
std::span<const std::uint8_t> WinPcapFile();

}  // namespace settings
