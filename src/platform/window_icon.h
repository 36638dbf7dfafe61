#pragma once
// The window's own icon for the title bar, the taskbar and Alt-Tab. GLFW 3.3 only looks for a
// resource named GLFW_ICON, so without this the window shows a generic one.
#include "base/error.h"

struct GLFWwindow;

namespace platform {

// Gives `window` the program's "APP" icon: on Windows from the executable's icon resource,
// elsewhere from the same picture linked into the program.
base::Status SetWindowIcon(GLFWwindow* window);

}  // namespace platform
