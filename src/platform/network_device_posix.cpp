#include <net/if.h>

#include "platform/network_device.h"

namespace platform {

bool IsNetworkDevice(const std::string& name) {
  // "any" is libpcap's own device over every interface, which the kernel does not know by name.
  return name == "any" || if_nametoindex(name.c_str()) != 0;
}

}  // namespace platform
