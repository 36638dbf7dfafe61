#pragma once
// The self-update phase of every start.
#include <cstdint>

#include "base/channel.h"

namespace update {

enum class State : std::int64_t { Checking = 0, Downloading = 1, Restarting = 2, InstallingDependencies = 3 };

// Sends Checking (and Downloading, Restarting when another build is named) on the unbuffered
// `state` queue and closes it on every return. Returns when this build is current, when another
// instance is installing the update, when the named build is the file at the path already, or
// when the new build was installed, run, and ended with status 0; every failure is logged and
// ends the process with status 1.
void Update(base::Channel<State>& state);

}  // namespace update
