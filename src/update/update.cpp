#include "update/update.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "base/settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "update/manifest.h"
#include "update/restart.h"
#include "update/self_replace.h"

namespace update {

namespace {

std::string failedVersionPath(const std::string& target) {
  return companionPath(target, ".%s.failed");
}

// Hidden like the other companions. Removed first: Windows refuses to overwrite a hidden file.
void rememberFailed(const std::string& target, std::int64_t version) {
  std::string path = failedVersionPath(target);
  std::string text = std::to_string(version) + "\n";
  (void)platform::RemoveFile(path);
  if (platform::WriteWholeFile(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644, true)) {
    platform::HideFile(path);
  }
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> args = platform::CommandLineArguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

std::optional<std::int64_t> failedVersion(const std::string& target) {
  auto file = platform::ReadLock::Open(failedVersionPath(target));
  if (!file) return std::nullopt;
  auto text = file->ReadAll();
  if (!text) return std::nullopt;
  std::int64_t version = 0;
  const char* end = text->data() + text->size();
  auto [next, error] = std::from_chars(text->data(), end, version);
  if (error != std::errc() || std::string_view(next, end) != "\n") return std::nullopt;
  return version;
}

base::Result<platform::ReportingChild> startNewBuild(const std::string& target, const std::vector<std::string>& args,
                                                     std::int64_t newVersion, std::int64_t ownVersion,
                                                     const ReplaceOps& ops) {
  std::string why;
  auto child = platform::StartReporting(target, args);
  if (child) {
    auto healthy = child->WaitForReport();
    if (healthy && *healthy) {
      dropOldBuild(target, ops);
      return std::move(*child);
    }
    auto code = child->Wait();
    why = !healthy ? healthy.error().text : code ? platform::ExitStatusText(*code) : code.error().text;
  } else {
    why = child.error().text;
  }

  char text[160];
  std::snprintf(text, sizeof text, "Version %lld did not start (", static_cast<long long>(newVersion));
  std::string failed = text + why;
  if (base::Status back = restoreOldBuild(target, ops); !back) {
    std::snprintf(text, sizeof text, "); version %lld could not be moved back: ", static_cast<long long>(ownVersion));
    return base::Fail(failed + text + back.error().text);
  }
  rememberFailed(target, newVersion);
  std::snprintf(text, sizeof text, "); back to version %lld", static_cast<long long>(ownVersion));
  return base::Fail(failed + text);
}

base::Status waitForNewBuild(platform::ReportingChild& child) {
  auto code = child.Wait();
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::Fail(platform::ExitStatusText(*code));
  return {};
}

base::Status restartSelf(const std::string& executable, std::int64_t newVersion, std::int64_t ownVersion) {
  auto child = startNewBuild(executable, ownArguments(), newVersion, ownVersion);
  if (!child) return std::unexpected(child.error());
  return waitForNewBuild(*child);
}

base::Status Update(base::Channel<State>& state, const base::Result<std::string>& executable) {
  state.Send(State::Checking);
  auto download = checkForUpdates();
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

  LOGF("Update available. Downloading from %s", base::Clip((*download)->Url).c_str());
  state.Send(State::Downloading);
  auto outcome = update(**download, *executable, DownloadLimits());
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == Outcome::SameBuild) {
    LOGF("Update to version %lld is the build already running; not restarting", static_cast<long long>(newVersion));
    return {};
  }

  LOG_TEXT("Update downloaded. Restarting");
  state.Send(State::Restarting);
  auto child = startNewBuild(*executable, ownArguments(), newVersion, settings::Version);
  if (!child) return std::unexpected(child.error());
  lock->reset();
  return waitForNewBuild(*child);
}

}  // namespace update
