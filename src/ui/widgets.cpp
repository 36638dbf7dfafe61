/*
 * Draws the screens' widgets into the current ImGui frame. Each widget pushes its font, colours
 * and style, places the cursor in the screen window begun by Window::BeginFrame, and pops what it
 * pushed. Fonts come from the theme's nearest rasterised face, so measuring and drawing at one sp
 * use the same face.
 */
#include "ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace ui {

namespace {

ImU32 packed(Color c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

ImVec4 floats(Color c) {
  return ImGui::ColorConvertU32ToFloat4(packed(c));
}

// The button's hover and press feedback: its fill darkened.
Color shade(Color c, int percent) {
  // Scales each channel by an integer percentage and leaves alpha alone: 200 at 12 percent becomes
  // 200 * 88 / 100 = 176.
  auto f = [percent](std::uint8_t v) { return static_cast<std::uint8_t>(v * (100 - percent) / 100); };
  return Color{f(c.r), f(c.g), f(c.b), c.a};
}

}  // namespace

Theme NewTheme(Window& window) {
  return Theme{.fonts = &window.Fonts()};
}

void SpaceEvenlyColumn(Size size, const Metric& metric, Insets insets, std::span<const int> heights,
                       std::span<Rect> boxes) {
  int top = metric.Dp(insets.top), bottom = metric.Dp(insets.bottom);
  int left = metric.Dp(insets.left), right = metric.Dp(insets.right);
  int width = std::max(0, size.w - left - right);
  int height = std::max(0, size.h - top - bottom);
  int used = 0;
  for (int h : heights) used += h;
  // The leftover is split into one more gap than there are children, and the division's remainder
  // stays below the last box. Example: a height of 300 with heights {100, 50} gives a gap of 50
  // and boxes at top + 50 and top + 200. Children taller than the area get a gap of 0.
  int gap = std::max(0, height - used) / static_cast<int>(heights.size() + 1);
  int y = top + gap;
  for (std::size_t i = 0; i < heights.size() && i < boxes.size(); ++i) {
    boxes[i] = Rect{left, y, width, heights[i]};
    y += heights[i] + gap;
  }
}

Size MeasureLabel(const Theme& theme, float sp, std::string_view text, int wrapWidth) {
  ImFont* font = theme.fonts->Face(sp);
  // Wrapping at no less than 1 px keeps wrapping on for a zero or negative width. The height is at
  // least one line, even for empty text.
  ImVec2 s = font->CalcTextSizeA(font->FontSize, FLT_MAX, float(std::max(1, wrapWidth)), text.data(),
                                 text.data() + text.size());
  return Size{static_cast<int>(std::ceil(s.x)), static_cast<int>(std::ceil(std::max(s.y, font->FontSize)))};
}

void Label(const Theme& theme, float sp, Color color, std::string_view text, Rect box) {
  ImGui::PushFont(theme.fonts->Face(sp));
  ImGui::PushStyleColor(ImGuiCol_Text, packed(color));
  ImGui::SetCursorPos(ImVec2(float(box.x), float(box.y)));
  // The wrap position is window-local, at the box's right edge and at least 1 px past x for the
  // same reason as in MeasureLabel.
  ImGui::PushTextWrapPos(float(box.x + std::max(1, box.w)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

float LineHeight(const Theme& theme, float sp) {
  return theme.fonts->Face(sp)->FontSize;
}

void ClippedLabel(const Theme& theme, float sp, Color color, std::string_view text, Rect box) {
  // The clip rectangle is in screen coordinates, so the box is offset by the window's position.
  // Intersecting with the current clip keeps the window's own bounds.
  ImVec2 origin = ImGui::GetWindowPos();
  ImGui::PushClipRect(ImVec2(origin.x + float(box.x), origin.y + float(box.y)),
                      ImVec2(origin.x + float(box.x + box.w), origin.y + float(box.y + box.h)), true);
  Label(theme, sp, color, text, box);
  ImGui::PopClipRect();
}

int ButtonHeight(const Context& gtx, const Theme& theme) {
  // Uses the same 14/16 face that Button draws with, plus Button's 10 dp padding above and below.
  float sp = theme.textSize * 14 / 16;
  return static_cast<int>(std::ceil(theme.fonts->Face(sp)->FontSize)) + 2 * gtx.Dp(10);
}

void Button(Context& gtx, const Theme& theme, Clickable& clicks, const char* id, std::string_view text, Rect box) {
  ImGui::PushFont(theme.fonts->Face(theme.textSize * 14 / 16));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, float(gtx.Dp(4)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(float(gtx.Dp(12)), float(gtx.Dp(10))));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, floats(theme.contrastBg));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, floats(shade(theme.contrastBg, 12)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, floats(shade(theme.contrastBg, 25)));
  ImGui::PushStyleColor(ImGuiCol_Text, floats(theme.contrastFg));
  ImGui::SetCursorPos(ImVec2(float(box.x), float(box.y)));
  // The visible text changes with the state; the id stays, so a press survives the change.
  char label[64];
  // Whatever follows ### is ImGui's id and is not drawn.
  std::snprintf(label, sizeof label, "%.*s###%s", static_cast<int>(text.size()), text.data(), id);
  if (ImGui::Button(label, ImVec2(float(box.w), float(box.h)))) {
    // ImGui reports a click for one frame only. Invalidating owes another frame, so the screen's
    // next Layout takes the click.
    ++clicks.pending;
    gtx.window->Invalidate();
  }
  // These counts match the four colours and three style variables pushed above.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
}

bool Hovered(Rect box) {
  return ImGui::IsMouseHoveringRect(ImVec2(float(box.x), float(box.y)),
                                    ImVec2(float(box.x + box.w), float(box.y + box.h)), false);
}

void Tooltip(const Theme& theme, float sp, std::string_view text) {
  ImGui::PushFont(theme.fonts->Face(sp));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, packed(Color{250, 250, 250, 255}));
  ImGui::PushStyleColor(ImGuiCol_Border, packed(Color{160, 160, 160, 255}));
  ImGui::PushStyleColor(ImGuiCol_Text, packed(theme.fg));
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
}

Rect Centre(Size area, Size content) {
  // Integer halving puts an odd leftover pixel right and below. Content larger than the area gets
  // negative offsets.
  return Rect{(area.w - content.w) / 2, (area.h - content.h) / 2, content.w, content.h};
}

}  // namespace ui
