#pragma once
// PLACEHOLDER: the self-update phase.
#include <cstdint>

namespace update {

enum class State : std::int64_t { Checking = 0, Downloading = 1, Restarting = 2, InstallingDependencies = 3 };

}  // namespace update
