#include "platform/paths.h"
#include "platform/process.h"
#include "platform/uri_handler.h"

namespace platform {

base::Status StartUriHandler(const std::string& uri) {
  // rundll32 by full path from the system directory: the process is elevated, and a rundll32
  // in the current folder or on a user-writable PATH entry must not be picked up.
  auto system = SystemDirectory();
  if (!system) return std::unexpected(system.error());
  return StartDetached(JoinPath(*system, "rundll32.exe"), {"url.dll,FileProtocolHandler", uri});
}

}  // namespace platform
