#pragma once
// Download, verification and replacement of the running executable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/https.h"
#include "update/manifest.h"

namespace update {

// Hexadecimal text, either letter case, two digits per byte. The first character that is no
// digit is named in the error; an odd number of digits is an error of its own.
base::Result<std::vector<std::uint8_t>> decodeChecksum(const std::string& text);

// Lower-case hexadecimal, two digits per byte.
std::string hexText(std::span<const std::uint8_t> bytes);

// ".<name>.new" and ".<name>.old" beside `target`.
std::string companionPath(const std::string& target, const char* suffix);

// The file operations of the swap; tests put failing or slow ones in to reach the rows that a
// real file system seldom shows.
struct ReplaceOps {
  std::function<base::Status(const std::string&, std::span<const std::uint8_t>, unsigned)> write =
      [](const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) {
        return platform::WriteNewFile(path, bytes, mode, true);
      };
  std::function<platform::RenameStatus(const std::string&, const std::string&)> rename = platform::ReplaceRename;
  std::function<base::Status(const std::string&, const std::string&)> keep = platform::KeepCopy;
  std::function<base::Status(const std::string&)> remove = platform::RemoveFile;
  std::function<void(const std::string&)> hide = platform::HideFile;
  std::function<void(const std::string&)> show = platform::ShowFile;
  std::function<base::Status(const std::string&)> syncFolder = platform::SyncFolder;
  // One step (rename the new file over the target, the old one kept by a link) where the system
  // allows it; else the two renames of Windows.
  bool renameOverRunning = platform::RenameOverRunningExecutable;
  // Drives the retries of a rename that another program blocks.
  base::Clock* clock = &base::SystemClock();
};

// How long a rename that another program blocks is tried again before the swap gives up.
inline constexpr std::chrono::seconds HeldFileRetryLimit{10};
inline constexpr std::chrono::milliseconds HeldFileRetryPause{100};

enum class Outcome { Replaced, SameBuild };

// Puts `bytes` in place of the file at `target` when their SHA-256 digest is `expected`:
// nothing touches the disk before the digest matched, and nothing at all when the file at
// `target` holds these bytes already (SameBuild). The new file is flushed to the disk before it
// is renamed into place; the target path never stands empty where the system allows that; a
// failure removes the new file. The old build stays as the hidden ".<name>.old", for
// restoreOldBuild or dropOldBuild once the new one has been started.
base::Result<Outcome> replaceExecutable(const std::string& target, std::span<const std::uint8_t> bytes,
                                        std::span<const std::uint8_t> expected, const ReplaceOps& ops = {});

// Moves the old build back to `target` over the new one (tried again while another program
// holds a file), with the hidden attribute cleared.
base::Status restoreOldBuild(const std::string& target, const ReplaceOps& ops = {});
// Deletes the old build, or leaves it hidden where it cannot be deleted (it runs).
void dropOldBuild(const std::string& target, const ReplaceOps& ops = {});

// A download is abandoned when (almost) nothing arrives for this long, or when it has not
// finished within the time limit (a slow line may take minutes, but not for ever).
inline constexpr std::chrono::milliseconds DownloadStallLimit{60000};
inline constexpr std::chrono::milliseconds DownloadTimeLimit{10 * 60 * 1000};
platform::HttpLimits DownloadLimits();

// Fetches `download`, verifies it and puts it at `target`. Its Url is tried first, then its
// Urls in order: an address that gives no answer or other bytes lets the next one try, with a
// line in the log; when all fail, the last failure is returned, a request without any response
// like any other.
base::Result<Outcome> downloadAndReplace(const DownloadInfo& download, const std::string& target,
                                         const platform::HttpLimits& limits, const ReplaceOps& ops = {});

}  // namespace update
