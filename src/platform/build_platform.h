#pragma once

namespace platform {

// The platform this build runs on, as the update manifest names it: "windows" or "linux".
extern const char PlatformName[];

}  // namespace platform
