/*
 * Accepts every device name, as the capture library lists only adapters on Windows.
 */
#include "platform/network_device.h"

namespace platform {

bool IsNetworkDevice(const std::string&) {
  return true;
}

}  // namespace platform
