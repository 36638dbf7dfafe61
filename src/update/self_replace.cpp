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

constexpr unsigned kNewFileMode = 0755;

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
  if (text.size() % 2) return base::Fail("checksum: odd length hexadecimal text (" + std::to_string(text.size()) + " digits)");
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

base::Status replaceExecutable(const std::string& target, std::span<const std::uint8_t> bytes,
                               std::span<const std::uint8_t> expected, const ReplaceOps& ops) {
  platform::Sha256Digest got = platform::Sha256(bytes);
  if (!std::equal(expected.begin(), expected.end(), got.begin(), got.end())) {
    return base::Error{"Updated file has wrong checksum. Expected: " + hexText(expected) + ", got: " + hexText(got)};
  }

  std::string newPath = companionPath(target, ".%s.new");
  std::string oldPath = companionPath(target, ".%s.old");
  // The new file is closed before the moves: Windows refuses to move an open file.
  if (auto err = platform::WriteWholeFile(newPath, bytes, kNewFileMode)) return err;

  (void)ops.remove(oldPath);
  if (auto err = ops.rename(target, oldPath)) return err;
  if (auto err = ops.rename(newPath, target)) {
    // Put the running build's file back; what that move says is not reported.
    (void)ops.rename(oldPath, target);
    return err;
  }
  // A running executable's file cannot be deleted on Windows: hide it until the next update.
  if (ops.remove(oldPath)) ops.hide(oldPath);
  return std::nullopt;
}

platform::HttpLimits DownloadLimits() {
  platform::HttpLimits limits;
  limits.stall = DownloadStallLimit;
  return limits;
}

base::Status update(const DownloadInfo& download, const base::Result<std::string>& target,
                    const platform::HttpLimits& limits) {
  auto expected = decodeChecksum(download.Checksum);
  if (!expected) return expected.error();

  auto response = platform::HttpGet(download.Url, limits);
  if (!response) LOG_FATAL(response.error().text);
  // The status code is not examined: an error page simply fails the digest below.
  if (!target) return target.error();
  if (response->bodyError) return response->bodyError;
  base::Status result = replaceExecutable(*target, response->body, *expected);
  response->body = {};
  return result;
}

base::Status update(DownloadInfo download) {
  return update(download, platform::ExecutablePath(), DownloadLimits());
}

}  // namespace update
