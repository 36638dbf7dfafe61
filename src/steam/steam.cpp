#include "steam/steam.h"

#include "base/log.h"
#include "base/settings.h"
#include "platform/uri_handler.h"

namespace steam {

const std::string& ConnectUri() {
  static const std::string uri = "steam://connect/" + std::string(settings::GameServerAddress);
  return uri;
}

void Openbrowser(const std::string& url) {
  if (base::Status err = platform::StartUriHandler(url)) LOG_FATAL(err->text);
}

}  // namespace steam
