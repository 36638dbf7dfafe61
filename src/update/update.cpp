#include "update/update.h"

#include "base/log.h"
#include "base/settings.h"
#include "platform/update_lock.h"
#include "update/manifest.h"
#include "update/restart.h"
#include "update/self_replace.h"

namespace update {

namespace {

base::Status updateOnce(std::stop_token closed, base::Channel<State>& state,
                        const base::Result<std::string>& executable) {
  state.Send(State::Checking, closed);
  // Before anything that may hang: this build may be one that did not start last time.
  if (executable) {
    if (base::Status kept = checkProbation(*executable, settings::Version); !kept) return kept;
  }
  auto download = checkForUpdates(closed);
  if (!download) return std::unexpected(download.error());
  if (!*download) return {};
  const std::int64_t newVersion = (*download)->Version;

  // The path taken at start-up: after the swap it names the new build, not the renamed file.
  if (!executable) return std::unexpected(executable.error());
  if (failedVersion(*executable) == newVersion) {
    LOGF("Version %lld failed to start on this machine; staying on version %lld", static_cast<long long>(newVersion),
         static_cast<long long>(settings::Version));
    return {};
  }

  // One instance at a time replaces the executable, and keeps it until the new build has shown
  // that it starts: another one runs the build it has, and leaves the old build alone.
  auto lock = platform::UpdateLock::TryTake(*executable);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    LOG_TEXT("Another instance is installing the update; going on without it");
    return {};
  }

  // Nothing has changed yet: a closed window leaves it so.
  if (closed.stop_requested()) return {};
  LOGF("Update available. Downloading from %s", base::Clip((*download)->Url).c_str());
  state.Send(State::Downloading, closed);
  // From before the swap: a kill right after it must not leave the new build unwatched.
  if (base::Status marked = beginProbation(*executable, newVersion, settings::Version); !marked) return marked;
  platform::HttpLimits limits = DownloadLimits();
  limits.stop = closed;
  auto outcome = downloadAndReplace(**download, *executable, limits);
  if (!outcome || *outcome == Outcome::SameBuild) endProbation(*executable, newVersion);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == Outcome::SameBuild) {
    LOGF("Update to version %lld is the build already running; not restarting", static_cast<long long>(newVersion));
    return {};
  }

  LOG_TEXT("Update downloaded. Restarting");
  state.Send(State::Restarting, closed);
  RestartOps ops;
  ops.healthy = [&lock] { lock->reset(); };
  return restartSelf(closed, *executable, newVersion, settings::Version, ops);
}

}  // namespace

base::Status Update(std::stop_token closed, base::Channel<State>& state, const base::Result<std::string>& executable) {
  base::Status updated = updateOnce(closed, state, executable);
  // The caller takes a return after a close for an ordinary close, and logs nothing more.
  if (!updated && closed.stop_requested()) LOG_TEXT(updated.error().text);
  return updated;
}

}  // namespace update
