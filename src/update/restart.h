#pragma once
// Running the build that now stands at the executable's path, and taking it back when it
// cannot start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "update/self_replace.h"

namespace update {

// The version remembered in ".<name>.failed" beside `target` as one that did not start here.
std::optional<std::int64_t> failedVersion(const std::string& target);

// Starts the new build (`newVersion`) that replaceExecutable put at `target`, with `args`, and
// waits until it reports that it is healthy; then its old build is dropped. When it cannot be
// started or ends before its report, the old build goes back to `target`, `newVersion` is
// remembered as failed, and the error reads "Version N did not start (why); back to version
// `ownVersion`".
base::Result<platform::ReportingChild> startNewBuild(const std::string& target, const std::vector<std::string>& args,
                                                     std::int64_t newVersion, std::int64_t ownVersion,
                                                     const ReplaceOps& ops = {});

// Waits until a healthy new build has ended: its status is its own, an error ("exit status N")
// unless 0.
base::Status waitForNewBuild(platform::ReportingChild& child);

// Both, for `executable` (the running executable's path as taken at start-up, which after the
// swap names the new build), with this process's arguments minus the first.
base::Status restartSelf(const std::string& executable, std::int64_t newVersion, std::int64_t ownVersion);

}  // namespace update
