#pragma once
// PLACEHOLDER until the toolkit lands: the main window.
#include <string>

#include "base/redraw.h"

namespace ui {

class Window : public base::Redrawable {
 public:
  Window(std::string title, int widthDp, int heightDp);
  void Invalidate() override {}
};

}  // namespace ui
