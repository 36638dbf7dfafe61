#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

base::Error errnoError(const char* op, const std::string& path) {
  return base::Error{std::string(op) + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

base::Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      base::Error err = errnoError("write", path);
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

base::Status ReplaceRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error{"rename " + from + " " + to + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path);
  return std::nullopt;
}

void HideFile(const std::string&) {}

bool FileHidden(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return start < path.size() && path[start] == '.';
}

bool FileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

base::Result<ReadLock> ReadLock::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  return ReadLock(fd);
}

base::Result<std::string> ReadLock::ReadAll() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

ReadLock::~ReadLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

}  // namespace platform
