#pragma once
// The game client launcher.
#include <string>

namespace steam {

// "steam://connect/" followed by the game server's address.
const std::string& ConnectUri();

// Hands `url` to the system's handler for its scheme without waiting; if the handler's
// process cannot be started, logs the error and ends the process with status 1.
void Openbrowser(const std::string& url);

}  // namespace steam
