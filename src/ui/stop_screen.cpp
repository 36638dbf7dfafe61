#include "ui/stop_screen.h"

namespace ui {

StopScreen NewStopScreen(Window& window, const char* title, std::string text) {
  return StopScreen{
      .window = &window, .theme = NewTheme(window), .title = title, .text = std::move(text), .okButton = {}};
}

Size StopScreen::Layout(Context& gtx) {
  if (!initialized) {
    initialized = true;
    window->Option({Windowed(), SizeDp(600, 400), Title(title)});
  }
  if (okButton.Clicked()) Acknowledged = true;
  const Insets insets{0, 0, 10, 10};
  int width = gtx.constraints.w - gtx.Dp(insets.left) - gtx.Dp(insets.right);
  const int heights[] = {MeasureLabel(theme, theme.textSize, text, width).h, ButtonHeight(gtx, theme)};
  Rect boxes[2];
  SpaceEvenlyColumn(gtx.constraints, gtx.metric, insets, heights, boxes);
  Label(theme, theme.textSize, theme.fg, text, boxes[0]);
  Button(gtx, theme, okButton, "okButton", "OK", boxes[1]);
  return gtx.constraints;
}

}  // namespace ui
