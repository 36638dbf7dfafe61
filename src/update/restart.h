#pragma once
// Running the build that now stands at the executable's path, and taking it back when it
// cannot start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "update/self_replace.h"

namespace update {

// The version remembered in ".<name>.failed" beside `target` as one that did not start here.
// Only a plain file of a few bytes is read; anything else there counts as absent (and is logged).
std::optional<std::int64_t> failedVersion(const std::string& target);

// A new build's probation, from before it is swapped in until it first reaches its main screen:
// ".<name>.probation" beside `target` (hidden, a few bytes, like ".failed") reads "N M K": version
// N is on probation, the old build kept as ".<name>.old" is version M, and K starts of N have
// begun. It covers what the build that swapped N in cannot see: that build killed, or closed
// while N hung after its first frame.

// Before the swap that puts `newVersion` in the place of this build (`ownVersion`).
base::Status beginProbation(const std::string& target, std::int64_t newVersion, std::int64_t ownVersion);
// At each start (this build is `ownVersion`), before anything that may hang. When this build is
// on probation and a start of it has begun before, it puts ".old" back in its own place,
// remembers its version as failed (see failedVersion), and fails with "Version N did not start
// last time; back to version M"; unless there is no ".old" or another instance holds the update
// lock. Otherwise it counts this start, or drops a mark that names another build.
base::Status checkProbation(const std::string& target, std::int64_t ownVersion, const ReplaceOps& ops = {});
// Ends the probation of `version`; a mark that names another build is left alone.
void endProbation(const std::string& target, std::int64_t version);
// This build has reached its main screen: endProbation of the running executable (its path as
// taken at start-up) and the build's own version.
void EndProbation(const base::Result<std::string>& executable);

// How long a new build may take to draw its first frame. Its main screen may come much later:
// its own update phase has limits of its own.
inline constexpr std::chrono::seconds StartedReportLimit{60};

// What runNewBuild needs beside the files: the clock of the bound above, the swap's file
// operations, and what to do once the new build has started and once it is healthy (the
// caller lets go of its lock then).
struct RestartOps {
  base::Clock* clock = &base::SystemClock();
  ReplaceOps replace;
  std::function<void()> started = [] {};
  std::function<void()> healthy = [] {};
};

// Runs the new build (`newVersion`) that replaceExecutable put at `target`, with `args`. It
// has StartedReportLimit to report that it has started, and then as long as it lives to report
// that it is healthy; then the old build is dropped, its probation ends, and its exit status
// becomes the result ("exit status N" unless 0). When it cannot be started, does not report in time, closes its
// report channel first or ends before it is healthy, it is ended, the old build goes back to
// `target`, `newVersion` is remembered as failed, and the error reads "Version N did not start
// (why); back to version `ownVersion`", with `ownVersion` as its versionBack. When `closed` fires
// before it has started, the same, but nothing is remembered: it may start next time. When
// `closed` fires after it has started, it is left running and the result is success. Whenever
// the old build goes back, the probation mark goes.
base::Status runNewBuild(std::stop_token closed, const std::string& target, const std::vector<std::string>& args,
                         std::int64_t newVersion, std::int64_t ownVersion, const RestartOps& ops = {});

// runNewBuild for `executable` (the running executable's path as taken at start-up, which
// after the swap names the new build), with this process's arguments minus the first.
base::Status restartSelf(std::stop_token closed, const std::string& executable, std::int64_t newVersion,
                         std::int64_t ownVersion, const RestartOps& ops = {});

}  // namespace update
