#include "platform/notification_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/desktop_user.h"
#include "platform/health_report.h"
#include "platform/notification_sender.h"

extern char** environ;

namespace platform {

namespace {

// Texts longer than this are cut: a notification is a line, and the packet stays small.
constexpr std::size_t textLimit = 1000;
// How long the end waits for a killed sender to be gone before it leaves it to init.
constexpr int reapMs = 1000;

bool hasVariable(const std::vector<std::string>& env, const std::string& prefix) {
  for (const std::string& e : env)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

// The sender's environment: the desktop user's under sudo or pkexec, else ours, with the
// socket named and no report channel of ours.
std::vector<std::string> senderEnvironment(const std::optional<DesktopUser>& user) {
  std::vector<std::string> env;
  if (user) {
    env = user->env;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  const std::string ours[] = {std::string(NotificationSenderVariable) + "=", std::string(HealthReportVariable) + "="};
  std::erase_if(env, [&](const std::string& e) {
    for (const std::string& o : ours)
      if (e.rfind(o, 0) == 0) return true;
    return false;
  });
  env.push_back(std::string(NotificationSenderVariable) + "=" + NotificationSenderValue);
  return env;
}

// Between fork and exec: async-signal-safe calls only. Tells the parent why it could not start.
[[noreturn]] void notStarted(int fd, int err) {
  char message[1 + sizeof err];
  message[0] = static_cast<char>(SenderMessage::NotStarted);
  std::memcpy(message + 1, &err, sizeof err);
  (void)!send(fd, message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
  _exit(127);
}

// The child's side of the start: the socket at its place and nothing else of ours, the user's
// credentials for good (raw system calls, as glibc's wrappers are not safe here), then this
// very executable, which sees the variable and becomes the sender.
[[noreturn]] void becomeSender(int end, const DesktopUser* user, pid_t parent, char* const argv[], char* const env[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) notStarted(end, errno);
  if (dup2(end, NotificationSenderSocket) < 0) notStarted(end, errno);
  end = NotificationSenderSocket;
  close_range(NotificationSenderSocket + 1, ~0U, 0);
  if (chdir("/") != 0) notStarted(end, errno);
  if (user) {
    if (syscall(SYS_setgroups, user->groups.size(), user->groups.data()) != 0) notStarted(end, errno);
    if (syscall(SYS_setresgid, user->gid, user->gid, user->gid) != 0) notStarted(end, errno);
    if (syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0) notStarted(end, errno);
    if (syscall(SYS_setresuid, 0, 0, 0) == 0) notStarted(end, EPERM);
  }
  // After the change of user, which clears it: the sender goes with a parent that dies.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) _exit(0);
  execve("/proc/self/exe", argv, env);
  notStarted(end, errno);
}

}  // namespace

NotificationBus::NotificationBus(std::function<void()> stopAsked) : onStopAsked_(std::move(stopAsked)) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    socket_ = pair[0];
    // Above the standard streams and the sender's place, where the child's dup2 calls cannot
    // close it before it has been moved.
    senderEnd_ = fcntl(pair[1], F_DUPFD_CLOEXEC, NotificationSenderSocket + 1);
    close(pair[1]);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  relay_ = std::jthread([this](std::stop_token stop) { relay(stop); });
}

NotificationBus::~NotificationBus() {
  relay_.request_stop();
  relay_.join();
  for (int fd : {socket_, senderEnd_, wake_})
    if (fd >= 0) close(fd);
}

void NotificationBus::Show(const std::string& text, std::uint32_t stopKey) {
  if (socket_ < 0) return;
  std::string message(1 + sizeof stopKey, '\0');
  message[0] = static_cast<char>(SenderMessage::Show);
  std::memcpy(message.data() + 1, &stopKey, sizeof stopKey);
  message += base::Clip(text, textLimit);
  // Queued in the socket until the sender reads it; dropped when the queue is full.
  (void)!send(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (!wanted_.exchange(true)) wake();
}

void NotificationBus::wake() {
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

void NotificationBus::tell(const std::string& why) {
  if (std::exchange(told_, true)) return;
  LOG_TEXT("No desktop notification service answers (" + why + "); notifications are not shown");
}

// Runs as the relay; the sender's pid, or -1 when there is none (said in the log).
pid_t NotificationBus::start() {
  if (socket_ < 0 || senderEnd_ < 0) {
    tell("no socket for the notification sender");
    return -1;
  }
  auto user = FindDesktopUser("desktop notifications");
  if (!user) {
    tell(user.error().text);
    return -1;
  }
  const DesktopUser* as = *user ? &**user : nullptr;
  if (as && !hasVariable(as->env, "DBUS_SESSION_BUS_ADDRESS=")) {
    tell("user " + std::to_string(as->uid) + " has no session bus");
    return -1;
  }
  std::vector<std::string> env = senderEnvironment(*user);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char name[] = "zorv-desktop-notifications";
  char* argv[] = {name, nullptr};
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) becomeSender(senderEnd_, as, parent, argv, cenv.data());
  const int err = errno;
  // Ours is closed: the socket ends for us when the sender's does.
  close(std::exchange(senderEnd_, -1));
  if (pid < 0) tell(std::string("starting the notification sender: ") + std::strerror(err));
  return pid;
}

// Waits for `fds` (a descriptor of -1 is left out) or a wake-up; false on a failed poll.
bool NotificationBus::wait(pollfd* fds, nfds_t count) {
  fds[count - 1] = {wake_, POLLIN, 0};
  if (poll(fds, count, -1) < 0) return errno == EINTR;
  std::uint64_t drained;
  if (fds[count - 1].revents) (void)!read(wake_, &drained, sizeof drained);
  return true;
}

void NotificationBus::relay(std::stop_token stop) {
  // Nothing could wake us for the end: no sender, so no wait.
  if (wake_ < 0) return tell(std::string("no wake-up for the notification relay"));
  std::stop_callback woken(stop, [this] { wake(); });
  // No sender until the first notification: most runs never need one.
  while (!stop.stop_requested() && !wanted_.load()) {
    pollfd fds[1];
    if (!wait(fds, 1)) return;
  }
  if (stop.stop_requested()) return;
  const pid_t pid = start();
  // Tells the sender's end while it keeps its socket: stopped or hung, it is still ended.
  const int ends = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  bool open = pid > 0;
  bool reaped = pid <= 0;
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{open ? socket_ : -1, POLLIN, 0}, {reaped ? -1 : ends, POLLIN, 0}, {}};
    if (!wait(fds, 3)) break;
    if (fds[0].revents) open = hear();
    if (fds[1].revents) reaped = waitpid(pid, nullptr, WNOHANG) == pid;
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    // Without a pidfd (a kernel before 5.3) the kill is trusted to be quick.
    pollfd gone{ends, POLLIN, 0};
    if (ends < 0 || poll(&gone, 1, reapMs) > 0) waitpid(pid, nullptr, ends < 0 ? 0 : WNOHANG);
  }
  if (ends >= 0) close(ends);
}

// One word of the sender; false once it has closed its end.
bool NotificationBus::hear() {
  char buf[1024];
  ssize_t got = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) {
    tell("the notification sender has ended");
    return false;
  }
  const auto kind = static_cast<SenderMessage>(buf[0]);
  if (kind == SenderMessage::Unavailable) {
    tell(std::string(buf + 1, static_cast<std::size_t>(got) - 1));
  } else if (kind == SenderMessage::NotStarted && got == 1 + sizeof(int)) {
    int err = 0;
    std::memcpy(&err, buf + 1, sizeof err);
    tell(std::string("the notification sender could not start: ") + std::strerror(err));
  } else if (kind == SenderMessage::StopAsked && got == 1 + sizeof(std::uint32_t)) {
    std::uint32_t key = 0;
    std::memcpy(&key, buf + 1, sizeof key);
    stopAsked_.store(key);
    if (onStopAsked_) onStopAsked_();
  }
  return true;
}

}  // namespace platform
