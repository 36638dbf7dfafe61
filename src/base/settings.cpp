/*
 * Defines the settings declared in the header from the build's generated values. It turns a
 * non-positive release time into none, and it exposes the installer bytes that the link places
 * between two symbols.
 */
#include "base/settings.h"

#include "build_settings.h"

extern "C" const unsigned char zorv_winpcap_file_begin[];
extern "C" const unsigned char zorv_winpcap_file_end[];

namespace settings {

const std::int64_t Version = generated::Version;
const std::string_view VersionManifestUrl = generated::VersionManifestUrl;
const std::span<const std::string_view> VersionManifestMirrors = generated::VersionManifestMirrors;
const std::string_view GameServerHost = generated::GameServerHost;
const std::string_view GameServerAddress = generated::GameServerAddress;
const std::string_view UpdatePublicKey = generated::UpdatePublicKey;
// A generated value of zero or below means no release time, so 0 gives nullopt; any positive count
// of seconds is kept as it is.
const std::optional<std::int64_t> ReleaseTime = generated::ReleaseTime > 0
                                                    ? std::optional<std::int64_t>(generated::ReleaseTime)
                                                    : std::nullopt;
const bool ReconnectWaitsForServer = generated::ReconnectWaitsForServer;

std::span<const std::uint8_t> WinPcapFile() {
  return {zorv_winpcap_file_begin, static_cast<std::size_t>(zorv_winpcap_file_end - zorv_winpcap_file_begin)};
}

}  // namespace settings
