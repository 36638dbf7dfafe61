#include "ui/window.h"

namespace ui {
Window::Window(std::string, int, int) {}
}  // namespace ui
