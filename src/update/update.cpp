#include "update/update.h"

#include "base/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "update/manifest.h"
#include "update/restart.h"
#include "update/self_replace.h"

namespace update {

base::Status runAndWait(const std::string& program, const std::vector<std::string>& args) {
  auto code = platform::RunAndWait(program, args, platform::Stdio::Inherit);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::Fail(platform::ExitStatusText(*code));
  return {};
}

base::Status restartSelf() {
  // The path taken at start-up: after the swap it names the new build, not the renamed file.
  auto path = platform::ExecutablePath();
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> args = platform::CommandLineArguments();
  if (!args.empty()) args.erase(args.begin());
  return runAndWait(*path, args);
}

base::Status Update(base::Channel<State>& state) {
  state.Send(State::Checking);
  auto download = checkForUpdates();
  if (!download) return std::unexpected(download.error());
  if (!*download) return {};

  // One instance at a time replaces the executable; another one runs the build it has.
  auto path = platform::ExecutablePath();
  if (!path) return std::unexpected(path.error());
  auto lock = platform::UpdateLock::TryTake(*path);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    LOG_TEXT("Another instance is installing the update; going on without it");
    return {};
  }

  LOGF("Update available. Downloading from %s", base::Clip((*download)->Url).c_str());
  state.Send(State::Downloading);
  auto outcome = update(**download);
  if (!outcome) return std::unexpected(outcome.error());
  lock->reset();
  if (*outcome == Outcome::SameBuild) {
    LOGF("Update to version %lld is the build already running; not restarting",
         static_cast<long long>((*download)->Version));
    return {};
  }

  LOG_TEXT("Update downloaded. Restarting");
  state.Send(State::Restarting);
  return restartSelf();
}

}  // namespace update
