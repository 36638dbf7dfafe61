#include "platform/machine_identity.h"

namespace platform {

std::optional<std::string> MachineIdentity() {
  // systemd's file, and the one that D-Bus kept before systemd took it over.
  return FirstLineOfFirst({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace platform
