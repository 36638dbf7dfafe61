#pragma once
// Telling the player why the program stopped, in the system's own way where it has one.
#include <string>

struct GLFWwindow;

namespace platform {

// Windows: a modal message box with the error icon, owned by `owner` when there is one, that
// returns once the player has pressed OK or closed it; true. Elsewhere: false, at once: there
// the program shows the text in its own window.
bool ShowFatalMessage(GLFWwindow* owner, const std::string& caption, const std::string& text);

// What to do when no capture device opens: Windows' capture library or administrator rights,
// Linux's library or root.
extern const char CaptureAdvice[];

}  // namespace platform
