#pragma once
#include <string>

#include "base/error.h"
#include "ui/window.h"

namespace cmd {

// The window loop: one screen laid out per frame until the window closes; returns the close
// event's error (none after a normal close). `executable` is the running executable's path as
// main took it at start-up, for the update phase.
base::Status run(ui::Window& window, const base::Result<std::string>& executable);

}  // namespace cmd
