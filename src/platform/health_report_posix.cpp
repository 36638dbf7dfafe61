#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/health_report.h"

namespace platform {

base::Status ReportHealthy() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  // The parent always puts the channel at descriptor 3; anything else was not set by it.
  if (std::strcmp(value, "3") != 0) {
    return base::Fail(std::string("health report: ") + HealthReportVariable + " names no channel");
  }
  constexpr int fd = 3;
  struct stat st {};
  int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0 || !S_ISFIFO(st.st_mode) || (flags & O_ACCMODE) != O_WRONLY) {
    return base::Fail("health report: descriptor 3 is not the write end of a pipe");
  }
  char healthy = 'h';
  ssize_t written;
  while ((written = ::write(fd, &healthy, 1)) < 0 && errno == EINTR) {
  }
  int err = errno;
  ::close(fd);
  if (written != 1) return base::Fail(std::string("health report: ") + std::strerror(err));
  return {};
}

}  // namespace platform
