#pragma once
// The screen that says why the program stopped, where the system has no message box of its own
// for it: the stop message and an OK button, in a window of the main screen's size whose title
// says that the program stopped.
#include <string>
#include <vector>

#include "ui/widgets.h"
#include "ui/window.h"

namespace ui {

struct StopScreen {
  Window* window;
  Theme theme;
  const char* title;
  std::vector<std::string> paragraphs;  // the message, cut at its blank lines
  Clickable okButton;
  bool Acknowledged = false;  // OK was pressed
  bool initialized = false;   // the one window size request was made

  // OK keeps its whole place in the window whatever the text: a message taller than the room
  // left loses lines (KeptLines).
  Size Layout(Context& gtx);
};

// The lines that each of a message's paragraphs keeps where `room` lines are free, with a blank
// one between paragraphs: all of them when they fit. Otherwise the longest paragraph (the
// failure's line, which may come from outside) gives way, down to one line, so that what to do
// and where the log is stay in view; what still does not fit is left out from the end.
std::vector<int> KeptLines(std::vector<int> lines, int room);

// `title` lives as long as the program. `text` is the stop message, whose outside text is cut to
// a few thousand bytes: a label draws every glyph of a wrapped paragraph, even those it cuts.
StopScreen NewStopScreen(Window& window, const char* title, const std::string& text);

}  // namespace ui
