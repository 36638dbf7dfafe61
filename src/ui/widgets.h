#pragma once
// The few widgets the screens use, drawn with Dear ImGui into the frame begun by the window:
// label (whole, or cut to its box), filled button over a click state, inset, vertical column
// spaced evenly, spacer, centring.
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/window.h"

namespace ui {

// Non-premultiplied RGBA, 8 bits per component.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct Theme {
  FontCollection* fonts = nullptr;
  float textSize = 16;  // sp
  Color bg{255, 255, 255, 255};
  Color fg{0, 0, 0, 255};
  Color contrastBg{63, 81, 181, 255};
  Color contrastFg{255, 255, 255, 255};
};

// Built once per screen, over the window's fonts.
Theme NewTheme(Window& window);

// Clicks that a button registered while laid out, until the screen takes them.
struct Clickable {
  int pending = 0;
  // Takes the earliest pending click, if any.
  bool Clicked() {
    if (pending == 0) return false;
    --pending;
    return true;
  }
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Insets {
  float top = 0, bottom = 0, left = 0, right = 0;  // dp
};

// The children of a vertical column inside `insets` of an area `size`: each at its natural
// height and the column's full width, the leftover height split into equal gaps (integer pixels)
// above, between and below them. `boxes` gets one box per height.
void SpaceEvenlyColumn(Size size, const Metric& metric, Insets insets, std::span<const int> heights,
                       std::span<Rect> boxes);

// A label's size in pixels when wrapped at `wrapWidth`.
Size MeasureLabel(const Theme& theme, float sp, std::string_view text, int wrapWidth);
// Draws a label whose box starts at `box` (x, y) and wraps at its width.
void Label(const Theme& theme, float sp, Color color, std::string_view text, Rect box);
// The distance in pixels from one of a label's lines to the next.
float LineHeight(const Theme& theme, float sp);
// Draws a label as Label does, leaving out what lies below the box's height.
void ClippedLabel(const Theme& theme, float sp, Color color, std::string_view text, Rect box);

// The filled button's natural height for its text.
int ButtonHeight(const Context& gtx, const Theme& theme);
// Draws the filled button in `box`; a click registered now is added to `clicks` and owes a frame.
void Button(Context& gtx, const Theme& theme, Clickable& clicks, const char* id, std::string_view text, Rect box);

// Whether the pointer is over `box` in this frame.
bool Hovered(Rect box);
// A tooltip beside the pointer for this frame: dark text on a pale box with a thin border.
void Tooltip(const Theme& theme, float sp, std::string_view text);

// Places a box of `content` size in the middle of `area`.
Rect Centre(Size area, Size content);

}  // namespace ui
