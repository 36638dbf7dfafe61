#include "update/restart.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/process.h"

namespace update {
namespace {

// A version number and its line feed, with room to spare.
constexpr std::size_t failedFileLimit = 32;

std::string failedVersionPath(const std::string& target) {
  return companionPath(target, ".%s.failed");
}

// Hidden like the other companions; written as a new file, never through what stood there.
void rememberFailed(const std::string& target, std::int64_t version) {
  std::string path = failedVersionPath(target);
  std::string text = std::to_string(version) + "\n";
  if (platform::WriteNewFile(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644, true)) {
    platform::HideFile(path);
  }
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
  const char* end = text->data() + text->size();
  auto [next, error] = std::from_chars(text->data(), end, version);
  if (error != std::errc() || std::string_view(next, end) != "\n") return std::nullopt;
  return version;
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
