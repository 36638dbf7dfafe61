/*
 * POSIX has no system message box here, so fatal errors stay in the program's own window, and the
 * capture advice points to sudo.
 */
#include "platform/fatal_message.h"

namespace platform {

const char CaptureAdvice[] = "Start it with sudo (libpcap0.8 must be installed).";

bool ShowFatalMessage(GLFWwindow*, const std::string&, const std::string&) {
  return false;
}

}  // namespace platform
