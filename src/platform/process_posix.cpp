#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "platform/desktop_user.h"
#include "platform/health_report.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// `program` as execve needs it: itself when it names a directory, else the first executable
// match on PATH.
std::optional<std::string> searchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

// Two forks: the middle child ends at once and is reaped here, so the program is adopted by
// init and nothing in this process has to wait for it. Between fork and exec only
// async-signal-safe calls run; an exec failure comes back through a close-on-exec pipe.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args, RunAs as) {
  std::optional<DesktopUser> who;
  if (as == RunAs::InvokingUser) {
    auto found = FindDesktopUser(program);
    if (!found) return std::unexpected(found.error());
    who = std::move(*found);
  }
  std::optional<std::string> path = searchPath(program);
  if (!path) return base::Fail("start " + program + ": " + std::strerror(ENOENT));

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (who) {
    for (std::string& e : who->env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  char** env = who ? cenv.data() : environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::Fail("start " + program + ": " + std::strerror(errno));
  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return base::Fail("start " + program + ": " + std::strerror(err));
  }
  if (middle == 0) {
    if (fork() != 0) _exit(0);
    auto fail = [&](int err) {
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    };
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) fail(errno);
    // Only the three streams (and the report pipe, closed by exec) reach the program.
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (who) {
      // Groups first: once the uid is dropped they can no longer be changed.
      if (setgroups(who->groups.size(), who->groups.data()) != 0) fail(errno);
      if (setgid(who->gid) != 0) fail(errno);
      if (setuid(who->uid) != 0) fail(errno);
      // Root must be gone for good.
      if (setuid(0) == 0) fail(EPERM);
    }
    execve(path->c_str(), cargv.data(), env);
    fail(errno);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == sizeof err) return base::Fail("start " + program + ": " + std::strerror(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("start " + program + ": could not fork");
  return {};
}

std::vector<std::string> CommandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

base::Result<unsigned long> waitFor(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail("wait " + program + ": " + std::strerror(errno));
  }
  if (WIFSIGNALED(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "signal: %s", strsignal(WTERMSIG(status)));
    return base::Fail(text);
  }
  return static_cast<unsigned long>(WEXITSTATUS(status));
}

// posix_spawn with this process's working directory; `reportFd` (when not -1) becomes the
// child's descriptor 3, and `env` its environment. With `ownGroup` the child leads a new
// process group, which the processes it starts join.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, Stdio stdio, int reportFd,
                          char** env, bool ownGroup = false) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdio == Stdio::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
  // Our own descriptors are close-on-exec; this also keeps out any a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, reportFd >= 0 ? 4 : 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, cargv.data(), env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Fail("start " + program + ": " + std::strerror(err));
  return pid;
}

// A terminal sends Ctrl-C, Ctrl-\ and its hang-up to its foreground process group, which the
// reporting child's own group is not part of. While the child runs they are passed on to its
// group, and then taken here as they would have been without: both end, as they did when they
// shared a group. Ctrl-Z stops this process alone. One reporting child at a time.
constexpr int terminalSignals[] = {SIGINT, SIGQUIT, SIGHUP};
std::atomic<pid_t> passOnTo{0};

void passOn(int signal) {
  pid_t group = passOnTo.load();
  if (group > 0) kill(-group, signal);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  raise(signal);
}

// Only signals that would end this process: one that is ignored or handled stays so.
void passTerminalSignalsTo(pid_t group) {
  passOnTo = group;
  for (int signal : terminalSignals) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = passOn;
    sigemptyset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

void stopPassingOn() {
  passOnTo = 0;
  for (int signal : terminalSignals) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != passOn) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(signal, &plain, nullptr);
  }
}

}  // namespace

base::Result<unsigned long> RunAndWait(const std::string& program, const std::vector<std::string>& args, Stdio stdio) {
  auto pid = spawn(program, args, stdio, -1, environ);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid, program);
}

base::Result<ReportingChild> StartReporting(const std::string& program, const std::vector<std::string>& args) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return base::Fail("start " + program + ": " + std::strerror(errno));
  // dup2 onto the same number would keep close-on-exec: the write end must not already be 3.
  if (ends[1] == 3) {
    int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
    close(ends[1]);
    ends[1] = moved;
  }
  // The parent's own report variable, if any, is replaced: a grandchild answers only to its parent.
  std::string assignment = std::string(HealthReportVariable) + "=" + TwoWordReportValue;
  std::string prefix = std::string(HealthReportVariable) + "=";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
  }
  env.push_back(assignment.data());
  env.push_back(nullptr);
  if (ends[1] < 0) {
    int err = errno;
    close(ends[0]);
    return base::Fail("start " + program + ": " + std::strerror(err));
  }
  auto pid = spawn(program, args, Stdio::Inherit, ends[1], env.data(), true);
  close(ends[1]);
  if (!pid) {
    close(ends[0]);
    return std::unexpected(pid.error());
  }
  passTerminalSignalsTo(*pid);
  // Tells the end of the process itself, while a child of its own may still hold the channel.
  // Without it (a kernel before 5.3) only the channel's end is seen.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  return ReportingChild(program, *pid, pidfd, ends[0], -1, -1);
}

ReportingChild::~ReportingChild() {
  if (process_ != none) stopPassingOn();
  for (std::intptr_t fd : {ends_, started_}) {
    if (fd != none) close(static_cast<int>(fd));
  }
}

// One byte per word on the pipe: 's' for Started, 'h' for Healthy. Any other byte is no word.
base::Result<ReportingChild::Word> ReportingChild::NextWord(std::stop_token stop) {
  if (ended_) return Word::Ended;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail("wait " + program_ + ": " + std::strerror(errno));
  // Closed after the callback below is gone, so that a late stop never writes to a closed fd.
  std::unique_ptr<int, void (*)(int*)> closeWake(&wake, [](int* fd) { close(*fd); });
  std::stop_callback woken(stop, [wake] {
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  base::Result<Word> word = base::Fail("wait " + program_ + ": no word");
  for (;;) {
    if (stop.stop_requested()) {
      word = Word::Stopped;
      break;
    }
    // Without a pidfd, the channel's end stands for the child's end.
    if (started_ == none && ends_ == none) {
      ended_ = true;
      word = Word::Ended;
      break;
    }
    pollfd fds[3] = {{static_cast<int>(started_), POLLIN, 0}, {static_cast<int>(ends_), POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      word = base::Fail("wait " + program_ + ": " + std::strerror(errno));
      break;
    }
    // The channel first: a word sent just before the end still counts.
    if (fds[0].revents) {
      char mark = 0;
      ssize_t got = read(static_cast<int>(started_), &mark, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(static_cast<int>(std::exchange(started_, none)));
        word = Word::Silent;
        break;
      }
      if (mark == 's' && !saidStarted_ && !saidHealthy_) {
        saidStarted_ = true;
        word = Word::Started;
        break;
      }
      if (mark == 'h' && !saidHealthy_) {
        saidHealthy_ = true;
        word = Word::Healthy;
        break;
      }
      continue;
    }
    if (fds[1].revents) {
      ended_ = true;
      word = Word::Ended;
      break;
    }
  }
  return word;
}

// Until it is waited for, the child's id stays its own, even as a zombie, and so its group's.
void ReportingChild::End() {
  if (process_ == none) return;
  pid_t pid = static_cast<pid_t>(process_);
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

base::Result<unsigned long> ReportingChild::Wait() {
  if (process_ == none) return base::Fail("wait " + program_ + ": already waited for");
  stopPassingOn();
  pid_t pid = static_cast<pid_t>(std::exchange(process_, none));
  return waitFor(pid, program_);
}

}  // namespace platform
