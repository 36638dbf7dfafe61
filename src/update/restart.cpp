#include "update/restart.h"

#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/update_lock.h"

namespace update {
namespace {

// A version number and its line feed, with room to spare.
constexpr std::size_t failedFileLimit = 32;
// Three of them.
constexpr std::size_t probationFileLimit = 96;

std::string failedVersionPath(const std::string& target) {
  return companionPath(target, ".%s.failed");
}

std::string probationPath(const std::string& target) {
  return companionPath(target, ".%s.probation");
}

// Hidden like the other companions; written as a new file, never through what stood there.
base::Status writeCompanion(const std::string& path, const std::string& text) {
  base::Status written =
      platform::WriteNewFile(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644, true);
  if (written) platform::HideFile(path);
  return written;
}

void rememberFailed(const std::string& target, std::int64_t version) {
  (void)writeCompanion(failedVersionPath(target), std::to_string(version) + "\n");
}

// Whole decimal numbers, each followed by one of `ends`.
bool readNumbers(std::string_view text, std::span<std::int64_t> numbers, std::string_view ends) {
  const char* at = text.data();
  const char* end = at + text.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto [next, error] = std::from_chars(at, end, numbers[i]);
    if (error != std::errc() || next == end || *next != ends[i]) return false;
    at = next + 1;
  }
  return at == end;
}

struct Probation {
  std::int64_t version = 0;     // on probation
  std::int64_t oldVersion = 0;  // kept as ".old"
  std::int64_t starts = 0;      // of `version`, begun
};

// Nothing when there is no mark; an error when what stands there is none.
base::Result<std::optional<Probation>> readProbation(const std::string& target) {
  std::string path = probationPath(target);
  if (platform::KindOf(path) == platform::EntryKind::Missing) return std::nullopt;
  auto text = platform::ReadSmallFile(path, probationFileLimit);
  if (!text) return std::unexpected(text.error());
  std::int64_t numbers[3];
  if (!readNumbers(*text, numbers, "  \n")) return base::Fail(path + " is no probation mark");
  return Probation{numbers[0], numbers[1], numbers[2]};
}

base::Status writeProbation(const std::string& target, const Probation& p) {
  char text[probationFileLimit];
  std::snprintf(text, sizeof text, "%lld %lld %lld\n", static_cast<long long>(p.version),
                static_cast<long long>(p.oldVersion), static_cast<long long>(p.starts));
  return writeCompanion(probationPath(target), text);
}

// restoreOldBuild while the build at `target` runs. Windows renames a running executable only
// away: it goes to ".new" first, and once the old build is back, to the old one's name, which
// the next update clears.
base::Status restoreOverRunning(const std::string& target, const ReplaceOps& ops) {
  if (ops.renameOverRunning) return restoreOldBuild(target, ops);
  std::string newPath = companionPath(target, ".%s.new");
  std::string oldPath = companionPath(target, ".%s.old");
  (void)ops.remove(newPath);
  if (platform::RenameStatus away = ops.rename(target, newPath); !away) return std::unexpected(away.error().error);
  if (platform::RenameStatus back = ops.rename(oldPath, target); !back) {
    (void)ops.rename(newPath, target);
    return std::unexpected(back.error().error);
  }
  ops.show(target);
  if (ops.rename(newPath, oldPath)) {
    dropOldBuild(target, ops);
  } else {
    ops.hide(newPath);
  }
  return {};
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> args = platform::CommandLineArguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

using Word = platform::ReportingChild::Word;

// Why a new build did not start, and whether that says anything about the build.
struct NotStarted {
  std::string why;
  bool remember = true;
};

// Puts the old build back and says so; `newVersion` is remembered as one that failed here
// when `failure.remember`.
base::Status takeBack(const std::string& target, const NotStarted& failure, std::int64_t newVersion,
                      std::int64_t ownVersion, const ReplaceOps& ops) {
  char text[160];
  std::snprintf(text, sizeof text, "Version %lld did not start (", static_cast<long long>(newVersion));
  std::string failed = text + failure.why;
  if (base::Status back = restoreOldBuild(target, ops); !back) {
    std::snprintf(text, sizeof text, "); version %lld could not be moved back: ", static_cast<long long>(ownVersion));
    return base::Fail(failed + text + back.error().text);
  }
  if (failure.remember) rememberFailed(target, newVersion);
  endProbation(target, newVersion);
  std::snprintf(text, sizeof text, "); back to version %lld", static_cast<long long>(ownVersion));
  base::Error takenBack(failed + text);
  takenBack.versionBack = ownVersion;
  return std::unexpected(std::move(takenBack));
}

}  // namespace

std::optional<std::int64_t> failedVersion(const std::string& target) {
  std::string path = failedVersionPath(target);
  if (platform::KindOf(path) == platform::EntryKind::Missing) return std::nullopt;
  auto text = platform::ReadSmallFile(path, failedFileLimit);
  if (!text) {
    LOGF("%s; taken as absent", text.error().text.c_str());
    return std::nullopt;
  }
  std::int64_t version = 0;
  if (!readNumbers(*text, {&version, 1}, "\n")) return std::nullopt;
  return version;
}

base::Status beginProbation(const std::string& target, std::int64_t newVersion, std::int64_t ownVersion) {
  return writeProbation(target, {newVersion, ownVersion, 0});
}

base::Status checkProbation(const std::string& target, std::int64_t ownVersion, const ReplaceOps& ops) {
  auto mark = readProbation(target);
  if (mark && !*mark) return {};
  if (!mark || (*mark)->version != ownVersion) {
    // Another build's: a swap that never came, its build killed first. Dropped only under the
    // update lock, so never while another instance is writing it.
    if (!mark) LOGF("%s; taken as absent", mark.error().text.c_str());
    auto lock = platform::UpdateLock::TryTake(target);
    if (lock && *lock) (void)ops.remove(probationPath(target));
    return {};
  }
  if ((*mark)->starts == 0) {
    Probation counted = **mark;
    counted.starts = 1;
    (void)writeProbation(target, counted);
    return {};
  }
  // A start of this build began before and never reached the main screen. The instance that
  // holds the lock (the build that swapped this one in and waits for it, or another one taking
  // it back) has the say.
  if (platform::KindOf(companionPath(target, ".%s.old")) != platform::EntryKind::File) return {};
  auto lock = platform::UpdateLock::TryTake(target);
  if (!lock || !*lock) return {};
  mark = readProbation(target);
  if (!mark || !*mark || (*mark)->version != ownVersion) return {};
  const Probation p = **mark;
  char text[160];
  std::snprintf(text, sizeof text, "Version %lld did not start last time", static_cast<long long>(p.version));
  std::string failed = text;
  if (base::Status back = restoreOverRunning(target, ops); !back) {
    std::snprintf(text, sizeof text, "; version %lld could not be moved back: ", static_cast<long long>(p.oldVersion));
    return base::Fail(failed + text + back.error().text);
  }
  rememberFailed(target, p.version);
  (void)ops.remove(probationPath(target));
  std::snprintf(text, sizeof text, "; back to version %lld", static_cast<long long>(p.oldVersion));
  base::Error takenBack(failed + text);
  takenBack.versionBack = p.oldVersion;
  return std::unexpected(std::move(takenBack));
}

void endProbation(const std::string& target, std::int64_t version) {
  std::string path = probationPath(target);
  if (platform::KindOf(path) == platform::EntryKind::Missing) return;
  auto mark = readProbation(target);
  if (mark && *mark && (*mark)->version == version) (void)platform::RemoveFile(path);
}

void EndProbation(const base::Result<std::string>& executable) {
  if (executable) endProbation(*executable, settings::Version);
}

base::Status runNewBuild(std::stop_token closed, const std::string& target, const std::vector<std::string>& args,
                         std::int64_t newVersion, std::int64_t ownVersion, const RestartOps& ops) {
  const NotStarted closedFirst{"the window was closed before it started", false};
  if (closed.stop_requested()) return takeBack(target, closedFirst, newVersion, ownVersion, ops.replace);
  auto child = platform::StartReporting(target, args);
  if (!child) return takeBack(target, {child.error().text}, newVersion, ownVersion, ops.replace);

  // The child's words as they come, so that the waits below run on the clock and the token.
  // Room for every word there is: the watcher never waits on a full queue.
  base::Channel<base::Result<Word>> words(8);
  std::jthread watcher([&](std::stop_token stop) {
    for (;;) {
      base::Result<Word> word = child->NextWord(stop);
      if (word && *word == Word::Stopped) return;
      words.Send(word, stop);
      if (!word || *word == Word::Ended) return;
    }
  });

  const base::TimePoint deadline = ops.clock->Now() + StartedReportLimit;
  bool started = false, healthy = false, silent = false;
  std::optional<NotStarted> failure;
  while (!failure) {
    base::Result<Word> word;
    switch (words.Receive(word, closed, *ops.clock, started ? base::TimePoint::max() : deadline)) {
      case base::Received::Value: break;
      case base::Received::Timeout: failure = NotStarted{"no report within 60 s"}; continue;
      case base::Received::Cancelled:
        // A build that has drawn its first frame goes on in its own window.
        if (started) return {};
        failure = closedFirst;
        continue;
      case base::Received::Closed: failure = NotStarted{"its watch ended"}; continue;
    }
    if (!word) {
      if (healthy) return std::unexpected(word.error());
      failure = NotStarted{word.error().text};
      continue;
    }
    switch (*word) {
      case Word::Started:
        started = true;
        ops.started();
        break;
      case Word::Healthy:
        if (!started) ops.started();
        started = healthy = true;
        dropOldBuild(target, ops.replace);
        endProbation(target, newVersion);
        ops.healthy();
        break;
      case Word::Silent:
        // After its first frame the build lives on without a channel. Before it, a closed
        // channel is a build that will never say a word, or one that is ending by itself:
        // its end tells which.
        if (!started) {
          silent = true;
          child->End();
        }
        break;
      case Word::Ended: {
        watcher.join();
        // A build that ends before it is healthy takes along whatever it started.
        if (!healthy) child->End();
        auto code = child->Wait();
        if (healthy) {
          if (!code) return std::unexpected(code.error());
          if (*code != 0) return base::Fail(platform::ExitStatusText(*code));
          return {};
        }
        std::string why = code     ? platform::ExitStatusText(*code)
                          : silent ? "it closed its report channel without a word"
                                   : code.error().text;
        return takeBack(target, {why}, newVersion, ownVersion, ops.replace);
      }
      case Word::Stopped: break;
    }
  }
  child->End();
  watcher.request_stop();
  watcher.join();
  (void)child->Wait();
  return takeBack(target, *failure, newVersion, ownVersion, ops.replace);
}

base::Status restartSelf(std::stop_token closed, const std::string& executable, std::int64_t newVersion,
                         std::int64_t ownVersion, const RestartOps& ops) {
  return runNewBuild(closed, executable, ownArguments(), newVersion, ownVersion, ops);
}

}  // namespace update
