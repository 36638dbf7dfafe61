#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/health_report.h"

namespace platform {
namespace {

constexpr int channelFd = 3;

// Whether the parent waits for both words; an error when the variable names no channel.
base::Result<bool> twoWords(const char* value) {
  // The parent always puts the channel at descriptor 3; anything else was not set by it.
  bool both = std::strcmp(value, TwoWordReportValue) == 0;
  if (!both && std::strcmp(value, "3") != 0) {
    return base::Fail(std::string("health report: ") + HealthReportVariable + " names no channel");
  }
  struct stat st {};
  int flags = ::fcntl(channelFd, F_GETFL);
  if (::fstat(channelFd, &st) != 0 || flags < 0 || !S_ISFIFO(st.st_mode) || (flags & O_ACCMODE) != O_WRONLY) {
    return base::Fail("health report: descriptor 3 is not the write end of a pipe");
  }
  return both;
}

// One byte to a parent that may be gone: SIGPIPE, which would end this healthy process, is
// held back and taken away again.
base::Status say(char word) {
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t written;
  while ((written = ::write(channelFd, &word, 1)) < 0 && errno == EINTR) {
  }
  int err = errno;
  if (written < 0 && err == EPIPE && !sigismember(&before, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (written != 1) return base::Fail(std::string("health report: ") + std::strerror(err));
  return {};
}

}  // namespace

base::Status ReportStarted() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  auto both = twoWords(value);
  if (!both) return std::unexpected(both.error());
  if (!*both) return {};
  return say('s');
}

base::Status ReportHealthy() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  auto both = twoWords(value);
  if (!both) return std::unexpected(both.error());
  base::Status said = say('h');
  ::close(channelFd);
  return said;
}

}  // namespace platform
