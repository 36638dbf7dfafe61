#include "platform/fatal_message.h"

namespace platform {

bool ShowFatalMessage(GLFWwindow*, const std::string&, const std::string&) {
  return false;
}

}  // namespace platform
