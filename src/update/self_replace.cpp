#include "update/self_replace.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace update {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr unsigned newFileMode = 0755;

}  // namespace

base::Result<std::vector<std::uint8_t>> decodeChecksum(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) >= 0) continue;
    unsigned char c = static_cast<unsigned char>(text[i]);
    char shown[48];
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
      std::snprintf(shown, sizeof shown, "byte 0x%02x", c);
    }
    return base::Fail(std::string("checksum: invalid hexadecimal character ") + shown + " at position " +
                      std::to_string(i));
  }
  if (text.size() % 2)
    return base::Fail("checksum: odd length hexadecimal text (" + std::to_string(text.size()) + " digits)");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return out;
}

std::string hexText(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string companionPath(const std::string& target, const char* suffix) {
  std::size_t cut = target.rfind(platform::PathSeparator);
  std::string dir = cut == std::string::npos ? "" : target.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? target : target.substr(cut + 1);
  char companion[1024];
  std::snprintf(companion, sizeof companion, suffix, name.c_str());
  return dir + companion;
}

namespace {

std::string folderOf(const std::string& target) {
  std::size_t cut = target.rfind(platform::PathSeparator);
  return cut == std::string::npos ? "" : target.substr(0, cut == 0 ? 1 : cut);
}

// Whether the file at `path` holds `bytes` (whose digest is `digest`): sizes first, so that
// another build costs no read.
bool sameFile(const std::string& path, std::span<const std::uint8_t> bytes, const platform::Sha256Digest& digest) {
  auto size = platform::FileSize(path);
  if (!size || *size != bytes.size()) return false;
  auto file = platform::ReadLock::Open(path);
  if (!file) return false;
  auto content = file->ReadAll();
  if (!content) return false;
  return platform::Sha256({reinterpret_cast<const std::uint8_t*>(content->data()), content->size()}) == digest;
}

// Runs `attempt` until it succeeds, fails for a reason other than a file that another program
// holds, or the files have been held for HeldFileRetryLimit; one log line when waiting begins.
platform::RenameStatus retryWhileHeld(const ReplaceOps& ops, const std::function<platform::RenameStatus()>& attempt) {
  std::optional<base::TimePoint> deadline;
  for (;;) {
    platform::RenameStatus renamed = attempt();
    if (renamed || !renamed.error().held) return renamed;
    base::TimePoint now = ops.clock->Now();
    if (!deadline) {
      LOGF("Another program holds the file (%s); trying again for up to 10 s", renamed.error().error.text.c_str());
      deadline = now + HeldFileRetryLimit;
    } else if (now >= *deadline) {
      return renamed;
    }
    ops.clock->SleepFor(std::min<base::Duration>(HeldFileRetryPause, *deadline - now));
  }
}

// The old file gets a second name and the new one is renamed over the target in one step, so
// the path always names a whole executable, even if the process dies half-way.
platform::RenameStatus swapInOneStep(const ReplaceOps& ops, const std::string& target, const std::string& newPath,
                                     const std::string& oldPath) {
  if (base::Status kept = ops.keep(target, oldPath); !kept) return std::unexpected(platform::RenameError{kept.error()});
  platform::RenameStatus renamed = retryWhileHeld(ops, [&] { return ops.rename(newPath, target); });
  if (!renamed) (void)ops.remove(oldPath);  // the target is untouched
  return renamed;
}

// Windows renames a running executable only away: the path is empty between the two renames,
// so nothing else runs there; a held file sends the old one back before the next try.
platform::RenameStatus swapByTwoRenames(const ReplaceOps& ops, const std::string& target, const std::string& newPath,
                                        const std::string& oldPath) {
  return retryWhileHeld(ops, [&]() -> platform::RenameStatus {
    if (platform::RenameStatus away = ops.rename(target, oldPath); !away) return away;
    platform::RenameStatus renamed = ops.rename(newPath, target);
    if (!renamed && !ops.rename(oldPath, target)) renamed.error().held = false;  // no way back: no second try
    return renamed;
  });
}

base::Status checkDigest(std::span<const std::uint8_t> expected, const platform::Sha256Digest& got) {
  if (!std::equal(expected.begin(), expected.end(), got.begin(), got.end())) {
    return base::Fail("Updated file has wrong checksum. Expected: " + hexText(expected) + ", got: " + hexText(got));
  }
  return {};
}

// replaceExecutable once the digest `got` of `bytes` has matched.
base::Result<Outcome> replaceVerified(const std::string& target, std::span<const std::uint8_t> bytes,
                                      const platform::Sha256Digest& got, const ReplaceOps& ops) {
  // A manifest whose version differs from the build it names would otherwise swap and restart
  // the same build for ever.
  if (sameFile(target, bytes, got)) return Outcome::SameBuild;

  std::string newPath = companionPath(target, ".%s.new");
  std::string oldPath = companionPath(target, ".%s.old");
  // Flushed and closed before the moves: Windows refuses to move an open file, and a power loss
  // must not find a partial executable at the path.
  if (base::Status written = ops.write(newPath, bytes, newFileMode); !written) {
    (void)ops.remove(newPath);
    return std::unexpected(written.error());
  }

  (void)ops.remove(oldPath);
  // A folder at the old build's name would pass for a file that another program holds, and be
  // waited for at every start: say what it is at once.
  if (platform::KindOf(oldPath) == platform::EntryKind::Folder) {
    (void)ops.remove(newPath);
    return base::Fail(oldPath + " is a folder: the old build cannot be moved there");
  }
  platform::RenameStatus swapped = ops.renameOverRunning ? swapInOneStep(ops, target, newPath, oldPath)
                                                         : swapByTwoRenames(ops, target, newPath, oldPath);
  if (!swapped) {
    (void)ops.remove(newPath);
    return std::unexpected(swapped.error().error);
  }
  // Kept until the new build has shown that it starts (restoreOldBuild, dropOldBuild).
  ops.hide(oldPath);
  // The swap is done; a folder that cannot be flushed leaves at worst the old build after a crash.
  (void)ops.syncFolder(folderOf(target));
  return Outcome::Replaced;
}

}  // namespace

base::Result<Outcome> replaceExecutable(const std::string& target, std::span<const std::uint8_t> bytes,
                                        std::span<const std::uint8_t> expected, const ReplaceOps& ops) {
  platform::Sha256Digest got = platform::Sha256(bytes);
  if (base::Status matched = checkDigest(expected, got); !matched) return std::unexpected(matched.error());
  return replaceVerified(target, bytes, got, ops);
}

base::Status restoreOldBuild(const std::string& target, const ReplaceOps& ops) {
  std::string oldPath = companionPath(target, ".%s.old");
  platform::RenameStatus back = retryWhileHeld(ops, [&] { return ops.rename(oldPath, target); });
  if (!back) return std::unexpected(back.error().error);
  ops.show(target);
  (void)ops.syncFolder(folderOf(target));
  return {};
}

void dropOldBuild(const std::string& target, const ReplaceOps& ops) {
  std::string oldPath = companionPath(target, ".%s.old");
  // A running executable's file cannot be deleted on Windows: it stays hidden until the next update.
  if (!ops.remove(oldPath)) ops.hide(oldPath);
}

platform::HttpLimits DownloadLimits() {
  platform::HttpLimits limits;
  limits.stall = DownloadStallLimit;
  limits.total = DownloadTimeLimit;
  return limits;
}

namespace {

// One address's bytes, when their digest is `expected`.
base::Result<std::vector<std::uint8_t>> fetchVerified(const std::string& url, std::span<const std::uint8_t> expected,
                                                      const platform::HttpLimits& limits,
                                                      platform::Sha256Digest& digest) {
  auto response = platform::HttpGet(url, limits);
  if (!response) return std::unexpected(response.error());
  // The status code is not examined: an error page simply fails the digest below.
  if (response->bodyError) return std::unexpected(*response->bodyError);
  digest = platform::Sha256(response->body);
  if (base::Status matched = checkDigest(expected, digest); !matched) return std::unexpected(matched.error());
  return std::move(response->body);
}

}  // namespace

base::Result<Outcome> downloadAndReplace(const DownloadInfo& download, const std::string& target,
                                         const platform::HttpLimits& limits, const ReplaceOps& ops) {
  auto expected = decodeChecksum(download.Checksum);
  if (!expected) return std::unexpected(expected.error());

  std::vector<std::string> urls{download.Url};
  for (const std::string& url : download.Urls) {
    if (!url.empty()) urls.push_back(url);
  }
  // Any address that yields other bytes or none lets the next one try; once the bytes are the
  // right ones, another address could only bring the same.
  platform::Sha256Digest digest{};
  base::Result<std::vector<std::uint8_t>> bytes = base::Fail("no download URL");
  for (std::size_t i = 0; i < urls.size(); ++i) {
    bytes = fetchVerified(urls[i], *expected, limits, digest);
    // A close abandons the download: no further address is tried.
    if (bytes || i + 1 == urls.size() || limits.stop.stop_requested()) break;
    LOG_TEXT("Download from " + urlHost(urls[i]) + " failed: " + bytes.error().text + "; trying " +
             urlHost(urls[i + 1]));
  }
  if (!bytes) return std::unexpected(bytes.error());
  return replaceVerified(target, *bytes, digest, ops);
}

}  // namespace update
