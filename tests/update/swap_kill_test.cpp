// The process is killed at each step of a swap (POSIX): whatever moment the kill lands on,
// the path names a whole executable, the old build or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sha256.h"
#include "update/self_replace.h"
#include "update_files.h"

namespace {

using update_test::ReadFile;
using update_test::Scratch;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every file operation of the swap, made to stop before step `stopAt` (counted from 0): it
// reports on `report` and waits there for good, as if the disk were slow, until it is killed.
update::ReplaceOps Stalling(int stopAt, int report) {
  auto steps = std::make_shared<int>(0);
  auto stall = [steps, stopAt, report] {
    if ((*steps)++ != stopAt) return;
    char mark = 's';
    (void)!::write(report, &mark, 1);
    for (;;) ::pause();
  };
  update::ReplaceOps ops;
  ops.write = [stall, next = ops.write](const std::string& p, std::span<const std::uint8_t> b, unsigned m) {
    stall();
    return next(p, b, m);
  };
  ops.rename = [stall, next = ops.rename](const std::string& a, const std::string& b) {
    stall();
    return next(a, b);
  };
  ops.keep = [stall, next = ops.keep](const std::string& a, const std::string& b) {
    stall();
    return next(a, b);
  };
  ops.remove = [stall, next = ops.remove](const std::string& p) {
    stall();
    return next(p);
  };
  ops.syncFolder = [stall, next = ops.syncFolder](const std::string& p) {
    stall();
    return next(p);
  };
  return ops;
}

TEST(SwapKilled, PathAlwaysNamesAWholeExecutable) {
  const std::string newBuild = "#!/bin/sh\necho new build\n";
  bool finished = false;
  for (int step = 0; !finished && step < 20; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    Scratch s("killed", "zorv-desktop");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto done = update::replaceExecutable(s.Target(), Bytes(newBuild), platform::Sha256(Bytes(newBuild)),
                                            Stalling(step, fds[1]));
      ::_exit(done ? 0 : 1);
    }
    ::close(fds[1]);
    char mark;
    ssize_t got = ::read(fds[0], &mark, 1);
    ::close(fds[0]);
    if (got == 1) {
      ::kill(child, SIGKILL);
    } else {
      finished = true;  // the swap ran through without reaching this step
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (finished) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(ReadFile(s.target), newBuild);
      EXPECT_GE(step, 5) << "write, keep, rename, remove, flush the folder";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    std::string now = ReadFile(s.target);
    EXPECT_TRUE(now == s.original || now == newBuild) << "the path holds " << now.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(s.Target().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
