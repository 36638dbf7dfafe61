/*
 * Lays out the stop message and its OK button. The message is split at blank lines, each paragraph
 * is measured in lines, and KeptLines trims the counts to the room the button leaves. Each kept
 * paragraph is then drawn, clipped to its own box, inside the text slot of an evenly spaced
 * column.
 */
#include "ui/stop_screen.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// When blank is npos, blank - from is huge and substr takes the rest. A text without a blank line
// gives one paragraph, and a trailing blank line gives a trailing empty one.
std::vector<std::string> paragraphsOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    std::size_t blank = text.find("\n\n", from);
    out.push_back(text.substr(from, blank - from));
    if (blank == std::string::npos) return out;
    from = blank + 2;
  }
}

}  // namespace

std::vector<int> KeptLines(std::vector<int> lines, int room) {
  // Starts at -1 because there is one gap fewer than paragraphs. Example: lines {3, 5} and room 6
  // need 9, so the 5 shrinks to max(1, 2) = 2. The loop keeps 3, leaves 6 - 4 = 2, and the second
  // paragraph gets clamp(2, 0, 2) = 2.
  int needed = -1;
  for (int n : lines) needed += n + 1;
  auto longest = std::max_element(lines.begin(), lines.end());
  if (needed > room && longest != lines.end()) *longest = std::max(1, *longest - (needed - room));
  int left = room;
  for (int& n : lines) {
    n = std::clamp(left, 0, n);
    left -= n + 1;
  }
  return lines;
}

StopScreen NewStopScreen(Window& window, const char* title, const std::string& text) {
  return StopScreen{
      .window = &window, .theme = NewTheme(window), .title = title, .paragraphs = paragraphsOf(text), .okButton = {}};
}

Size StopScreen::Layout(Context& gtx) {
  if (!initialized) {
    initialized = true;
    window->Option({Windowed(), SizeDp(600, 400), Title(title)});
  }
  if (okButton.Clicked()) Acknowledged = true;
  const Insets insets{0, 0, 10, 10};
  const int width = gtx.constraints.w - gtx.Dp(insets.left) - gtx.Dp(insets.right);
  const float line = LineHeight(theme, theme.textSize);
  const int button = ButtonHeight(gtx, theme);
  // The text gets what the button leaves with a gap of 10 dp above, between and below.
  const int room = static_cast<int>(std::max(0.0f, float(gtx.constraints.h - button - 3 * gtx.Dp(10)) / line));
  std::vector<int> lines;
  for (const std::string& p : paragraphs)
    lines.push_back(static_cast<int>(std::lround(float(MeasureLabel(theme, theme.textSize, p, width).h) / line)));
  lines = KeptLines(std::move(lines), room);
  // Counted as needed is in KeptLines, but over kept paragraphs only, so the box is as tall as the
  // lines drawn.
  int textLines = -1;
  for (int n : lines)
    if (n > 0) textLines += n + 1;
  const int heights[] = {static_cast<int>(float(std::max(0, textLines)) * line), button};
  Rect boxes[2];
  SpaceEvenlyColumn(gtx.constraints, gtx.metric, insets, heights, boxes);
  int at = 0;  // lines above the next paragraph
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (lines[i] == 0) continue;
    // Cut where its next line would begin, so that nothing of that line shows.
    const Rect box{boxes[0].x, boxes[0].y + static_cast<int>(float(at) * line), boxes[0].w,
                   static_cast<int>(float(lines[i]) * line)};
    ClippedLabel(theme, theme.textSize, theme.fg, paragraphs[i], box);
    at += lines[i] + 1;
  }
  Button(gtx, theme, okButton, "okButton", "OK", boxes[1]);
  return gtx.constraints;
}

}  // namespace ui
