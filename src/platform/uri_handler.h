#pragma once
// Hands a URI to the system's handler for its scheme, without waiting for it.
#include <string>

#include "base/error.h"

namespace platform {

// Windows: "<system dir>\rundll32.exe url.dll,FileProtocolHandler <uri>"; elsewhere: xdg-open <uri>
// from the search path. Standard streams on the null device; nothing inherited; not waited for.
base::Status StartUriHandler(const std::string& uri);

}  // namespace platform
