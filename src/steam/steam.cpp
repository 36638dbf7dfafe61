/*
 * Makes the server's connect URI and hands URLs to the system's scheme handler.
 */
#include "steam/steam.h"

#include "base/settings.h"
#include "platform/uri_handler.h"

namespace steam {

const std::string& ConnectUri() {
  // Built once, on the first call.
  static const std::string uri = "steam://connect/" + std::string(settings::GameServerAddress);
  return uri;
}

base::Status Openbrowser(const std::string& url) {
  return platform::StartUriHandler(url);
}

}  // namespace steam
