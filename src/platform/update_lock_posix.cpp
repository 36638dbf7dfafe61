#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "platform/update_lock.h"

namespace platform {

base::Result<std::optional<UpdateLock>> UpdateLock::TryTake(const std::string& executable) {
  std::size_t slash = executable.rfind('/');
  std::string dir = slash == std::string::npos ? "" : executable.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  std::string path = dir + "." + name + ".lock";
  // The lock file stays: removing it would let a third process lock a new file while a second
  // one still holds the old.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return std::optional<UpdateLock>();
    return base::Fail("lock " + path + ": " + std::strerror(code));
  }
  return std::optional<UpdateLock>(UpdateLock(fd));
}

UpdateLock::~UpdateLock() {
  if (handle_ != closedHandle) ::close(static_cast<int>(handle_));
}

}  // namespace platform
