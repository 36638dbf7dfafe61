#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/notification_sender.h"

namespace platform {

namespace {

constexpr int socketFd = NotificationSenderSocket;
constexpr std::size_t pendingLimit = 8;
constexpr auto callTimeout = std::chrono::seconds(5);
constexpr char stopAction[] = "stop";

// Whether descriptor 3 is a socket of the kind the parent hands down, made by our parent.
bool fromParent() {
  struct stat st {};
  if (fstat(socketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(socketFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return false;
  ucred peer{};
  length = sizeof peer;
  return getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == getppid();
}

// The session bus of this process's user: the sender's environment is that user's.
base::Result<std::string> busAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    if (access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
  }
  return base::Fail("no session bus");
}

// One connection to the bus, opened at the first notification and again after a failure, and
// one Notify call at a time on it: each needs the id that the one before was given.
class Sender {
 public:
  int Run() {
    for (;;) {
      if (!calling_ && !pending_.empty()) callNext();
      pollfd fds[2] = {{socketFd, POLLIN, 0}, {-1, 0, 0}};
      if (bus_) fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
      if (poll(fds, 2, waitMs()) < 0 && errno != EINTR) return 1;
      if (fds[0].revents && !readParent()) return 0;
      if (bus_) process();
      if (calling_ && std::chrono::steady_clock::now() >= deadline_) drop("no answer within 5 s");
    }
  }

 private:
  struct Pending {
    std::uint32_t key;
    std::string text;
  };

  // False once the parent has gone (or closed its end).
  bool readParent() {
    char buf[4096];
    ssize_t got = recv(socketFd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    const std::size_t head = 1 + sizeof(std::uint32_t);
    if (buf[0] != static_cast<char>(SenderMessage::Show) || static_cast<std::size_t>(got) < head) return true;
    Pending p{0, std::string(buf + head, static_cast<std::size_t>(got) - head)};
    std::memcpy(&p.key, buf + 1, sizeof p.key);
    if (pending_.size() < pendingLimit) pending_.push_back(std::move(p));
    return true;
  }

  // Poll's wait: until the bus has something to time out, or our own call limit.
  int waitMs() {
    using namespace std::chrono;
    std::uint64_t at = UINT64_MAX;
    long long ms = -1;
    if (bus_ && sd_bus_get_timeout(bus_, &at) >= 0 && at != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      ms = at > nowUs ? static_cast<long long>((at - nowUs + 999) / 1000) : 0;
    }
    if (calling_) {
      long long left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count() + 1;
      ms = ms < 0 ? std::max(0LL, left) : std::min(ms, std::max(0LL, left));
    }
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  void process() {
    int r = 0;
    while (bus_ && (r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (bus_ && r < 0) drop(std::string("the session bus: ") + std::strerror(-r));
  }

  void callNext() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (!bus_) {
      base::Result<std::string> address = busAddress();
      if (!address) return tell(address.error().text);
      if (base::Status opened = open(*address); !opened) return tell(opened.error().text);
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    if (r >= 0) r = sd_bus_message_append(call, "susss", "ZORV Desktop", replacesId_, "", p.text.c_str(), "");
    if (r >= 0) {
      r = p.key ? sd_bus_message_append(call, "as", 2, stopAction, "Stop reconnecting")
                : sd_bus_message_append(call, "as", 0);
    }
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}i", 0, -1);
    // Floating: a call cut off by a dropped connection goes with it, never answered.
    if (r >= 0) {
      r = sd_bus_call_async(bus_, nullptr, call, onReply, this,
                            std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count());
    }
    sd_bus_message_unref(call);
    if (r < 0) return drop(std::string("calling Notify: ") + std::strerror(-r));
    calling_ = true;
    callKey_ = p.key;
    deadline_ = std::chrono::steady_clock::now() + callTimeout;
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Sender*>(userdata);
    self.calling_ = false;
    std::uint32_t id = 0;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self.tell(base::Clip(e->message ? e->message : e->name, 200));
    } else if (int r = sd_bus_message_read(m, "u", &id); r < 0) {
      self.tell(std::string("reading Notify's reply: ") + std::strerror(-r));
    } else {
      self.replacesId_ = id;
      self.shownKey_ = self.callKey_;
      const char* service = sd_bus_message_get_sender(m);
      self.service_ = service ? service : "";
    }
    return 0;
  }

  // The service's ActionInvoked: only for the notification shown now, from the service that
  // shows it, and only where that one offers the action.
  static int onAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Sender*>(userdata);
    std::uint32_t id = 0;
    const char* action = nullptr;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_read(m, "us", &id, &action) < 0 || !sender || self.service_ != sender) return 0;
    if (id != self.replacesId_ || self.shownKey_ == 0 || std::strcmp(action, stopAction) != 0) return 0;
    char message[1 + sizeof self.shownKey_];
    message[0] = static_cast<char>(SenderMessage::StopAsked);
    std::memcpy(message + 1, &self.shownKey_, sizeof self.shownKey_);
    (void)!send(socketFd, message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return 0;
  }

  base::Status open(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    // Asked for before the first Notify: no action on it can come before the match is in place.
    if (r >= 0) {
      r = sd_bus_match_signal_async(bus_, nullptr, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActionInvoked", onAction, nullptr, this);
    }
    if (r < 0) {
      bus_ = sd_bus_close_unref(bus_);
      return base::Fail(base::Clip(address, 200) + ": " + std::strerror(-r));
    }
    return {};
  }

  // Without a flush: a bus that never finished its greeting would hold us for its own limit.
  void drop(std::string why) {
    bus_ = sd_bus_close_unref(bus_);
    calling_ = false;
    tell(std::move(why));
  }

  // The parent logs the first of these; it never blocks on us, nor we on it.
  void tell(const std::string& why) {
    std::string message = static_cast<char>(SenderMessage::Unavailable) + why;
    (void)!send(socketFd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  sd_bus* bus_ = nullptr;
  bool calling_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::uint32_t replacesId_ = 0;
  std::uint32_t callKey_ = 0;   // of the call under way
  std::uint32_t shownKey_ = 0;  // of the notification shown as replacesId_
  std::string service_;         // the unique name of the service that shows it
  std::deque<Pending> pending_;
};

}  // namespace

std::optional<int> RunAsNotificationSender() {
  const char* value = std::getenv(NotificationSenderVariable);
  if (!value || std::strcmp(value, NotificationSenderValue) != 0 || !fromParent()) return std::nullopt;
  // What ps and top show for this process.
  prctl(PR_SET_NAME, "zorv-notify", 0, 0, 0);
  return Sender().Run();
}

}  // namespace platform
