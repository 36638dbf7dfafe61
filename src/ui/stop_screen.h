#pragma once
// The screen that says why the program stopped, where the system has no message box of its own
// for it: the log's line and an OK button, in a window of the main screen's size whose title says
// that the program stopped.
#include <string>

#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

struct StopScreen {
  Window* window;
  Theme theme;
  const char* title;
  std::string text;  // the line the log got
  Clickable okButton;
  bool Acknowledged = false;  // OK was pressed
  bool initialized = false;   // the one window size request was made

  Size Layout(Context& gtx);
};

// `title` lives as long as the program.
StopScreen NewStopScreen(Window& window, const char* title, std::string text);

}  // namespace ui
