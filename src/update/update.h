#pragma once
// The self-update phase of every start.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace update {

enum class State : std::int64_t { Checking = 0, Downloading = 1, Restarting = 2, InstallingDependencies = 3 };

// Sends Checking (and Downloading, Restarting when another build is named) on the unbuffered
// `state` queue, which it leaves open: the caller closes it. `executable` is the running
// executable's path as taken at start-up (an error there is returned once an update is named).
// Succeeds when this build is current, when another instance is installing the update, when
// the named build is the file at the path already, when the named version did not start on
// this machine before, or when the new build was installed, started, reported healthy, and
// ended with status 0; otherwise returns the failure (a new build that did not start has been
// taken back then, also this build when a start of it before never reached its main screen:
// see checkProbation), whose text the caller logs as it ends the process with status 1.
// `closed`: the window was closed. A new build that has not started yet is then ended and
// taken back, one that has is left running; a request under way is abandoned. Either way
// Update returns at once, having logged any failure itself: the caller ends as after any
// close, and logs nothing more.
base::Status Update(std::stop_token closed, base::Channel<State>& state, const base::Result<std::string>& executable);

}  // namespace update
