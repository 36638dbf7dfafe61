#include "cmd/window_loop.h"

namespace cmd {
base::Status run(ui::Window&) { return std::nullopt; }
}  // namespace cmd
