#pragma once
// The game client launcher.
#include <functional>
#include <string>

#include "base/error.h"

namespace steam {

// "steam://connect/" followed by the game server's address.
const std::string& ConnectUri();

// Hands `url` to the system's handler for its scheme without waiting; the error when the
// handler's process cannot be started.
base::Status Openbrowser(const std::string& url);

// Hands the connect URI to the game client; the program's is Openbrowser, a test's records.
using Launcher = std::function<base::Status(const std::string& url)>;

}  // namespace steam
