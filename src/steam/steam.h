#pragma once
// The game client launcher.
#include <string>

#include "base/error.h"

namespace steam {

// "steam://connect/" followed by the game server's address.
const std::string& ConnectUri();

// Hands `url` to the system's handler for its scheme without waiting; the error when the
// handler's process cannot be started.
base::Status Openbrowser(const std::string& url);

}  // namespace steam
