#pragma once
// A text that names this machine and stays the same from start to start. An update's staged
// rollout draws the machine's place from it; it is never sent anywhere.
#include <initializer_list>
#include <optional>
#include <string>

namespace platform {

// Windows: the MachineGuid value under HKLM\SOFTWARE\Microsoft\Cryptography, read in the 64-bit
// view of the registry. Linux: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id. Nothing when the system has none.
std::optional<std::string> MachineIdentity();

// The first line, without its line end, of the first file of `paths` whose first line is not
// empty; nothing when none has one.
std::optional<std::string> FirstLineOfFirst(std::initializer_list<const char*> paths);

}  // namespace platform
