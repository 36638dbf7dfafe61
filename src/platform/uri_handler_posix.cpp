#include "platform/process.h"
#include "platform/uri_handler.h"

namespace platform {

// Started through sudo or pkexec, the URI goes to the desktop user's handler: Steam refuses to
// run as root, and root's session is not the player's.
base::Status StartUriHandler(const std::string& uri) {
  return StartDetached("xdg-open", {uri}, RunAs::InvokingUser);
}

}  // namespace platform
