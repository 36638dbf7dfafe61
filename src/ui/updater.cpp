/*
 * Shows the update phase's progress as one centred label, read afresh from the shared atomic state
 * on each frame. It starts the phase once, through the owner's callback, on the first layout.
 */
#include "ui/updater.h"

namespace ui {

Updater NewUpdater(Window& window, const UpdatePhase& phase, std::function<void()> start) {
  return Updater{.window = &window, .theme = NewTheme(window), .phase = &phase, .start = std::move(start)};
}

const char* UpdateStateText(std::int64_t state) {
  switch (static_cast<update::State>(state)) {
    case update::State::Checking: return "Checking for updates...";
    case update::State::Downloading: return "Downloading updates...";
    case update::State::Restarting: return "Download finished! Restarting...";
    case update::State::InstallingDependencies: return "Installing dependencies...";
  }
  // Reached for a value that names none of the four states; the label is then empty.
  return "";
}

Size Updater::Layout(Context& gtx) {
  // Every frame: a window the user resized during the update phase goes back to this size.
  window->Option({Windowed(), SizeDp(300, 100)});
  if (!initialized) {
    initialized = true;
    start();
  }
  // 24/16 of the theme's text size, which is 24 sp at the default 16 and one of the rasterised
  // faces.
  float sp = theme.textSize * 24 / 16;
  const char* text = UpdateStateText(phase->UpdateState.load());
  Rect box = Centre(gtx.constraints, MeasureLabel(theme, sp, text, gtx.constraints.w));
  Label(theme, sp, theme.fg, text, box);
  return Size{box.w, box.h};
}

}  // namespace ui
