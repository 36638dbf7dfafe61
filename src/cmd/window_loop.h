#pragma once
#include "base/error.h"
#include "ui/window.h"

namespace cmd {

// The window loop: one screen laid out per frame until the window closes; returns the close
// event's error (none after a normal close).
base::Status run(ui::Window& window);

}  // namespace cmd
