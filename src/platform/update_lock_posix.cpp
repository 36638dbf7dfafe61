#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/update_lock.h"

namespace platform {
namespace {

// The lock file as a plain file of one name: a link, a pipe, a folder or a hard link that
// someone put at the name is removed (the name only), and a new file is made in its place.
// It is opened for reading only: nothing is ever written through it.
int openLockFile(const std::string& path) {
  // Bounded: each round either opens the file or removes what stood at the name.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return -1;
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
    if (fd < 0 && errno != ELOOP) return -1;
    if (fd >= 0) ::close(fd);
    if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) != 0) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

base::Result<std::optional<UpdateLock>> UpdateLock::TryTake(const std::string& executable) {
  std::size_t slash = executable.rfind('/');
  std::string dir = slash == std::string::npos ? "" : executable.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  std::string path = dir + "." + name + ".lock";
  // The lock file stays: removing it would let a third process lock a new file while a second
  // one still holds the old. So a lock is ours only while the name still names the file locked.
  for (int round = 0; round < 8; ++round) {
    int fd = openLockFile(path);
    if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::optional<UpdateLock>();
      return base::Fail("lock " + path + ": " + std::strerror(code));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::optional<UpdateLock>(UpdateLock(fd));
    }
    ::close(fd);
  }
  return base::Fail("lock " + path + ": the file keeps changing");
}

UpdateLock::~UpdateLock() {
  if (handle_ != closedHandle) ::close(static_cast<int>(handle_));
}

}  // namespace platform
