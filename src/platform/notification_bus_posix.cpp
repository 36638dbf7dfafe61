#include "platform/notification_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "platform/desktop_user.h"

namespace platform {

namespace {

constexpr auto callTimeout = std::chrono::seconds(5);

// The bus this thread talks to: the desktop user's under sudo or pkexec (the thread has become
// that user by then), otherwise our own session's.
base::Result<std::string> busAddress(const std::optional<DesktopUser>& user) {
  if (user) {
    for (const std::string& e : user->env) {
      if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) return e.substr(std::strlen("DBUS_SESSION_BUS_ADDRESS="));
    }
    return base::Fail("user " + std::to_string(user->uid) + " has no session bus");
  }
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    if (access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
  }
  return base::Fail("no session bus");
}

// Makes the calling thread alone the desktop user, for good. The raw system calls change this
// thread's credentials only (glibc's wrappers would change every thread of the process), so the
// bus sees the user's uid on our socket and root is never the one who asks.
base::Status becomeUser(const DesktopUser& user) {
  auto fail = [&](const char* what) {
    return base::Fail(std::string(what) + " for user " + std::to_string(user.uid) + ": " + std::strerror(errno));
  };
  if (syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) return fail("setgroups");
  if (syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) return fail("setresgid");
  if (syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) return fail("setresuid");
  if (syscall(SYS_setresuid, 0, 0, 0) == 0) return base::Fail("root could be taken back after setresuid");
  return {};
}

// One connection to the bus and the Notify calls on it.
class Session {
 public:
  Session(int wake, std::stop_token stop) : wake_(wake), stop_(stop) {}
  ~Session() { sd_bus_close_unref(bus_); }

  base::Status Notify(const std::string& address, const std::string& text) {
    if (!bus_) {
      if (base::Status opened = open(address); !opened) return opened;
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    if (r >= 0)
      r = sd_bus_message_append(call, "susssasa{sv}i", "ZORV Desktop", replacesId_, "", text.c_str(), "", 0, 0, -1);
    Reply reply;
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      r = sd_bus_call_async(bus_, &slot, call, onReply, &reply,
                            std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count());
    }
    sd_bus_message_unref(call);
    if (r < 0) return dropped(std::string("calling Notify: ") + std::strerror(-r));
    base::Status waited = wait(reply);
    sd_bus_slot_unref(slot);
    if (!waited) return waited;
    if (!reply.error.empty()) return base::Fail(reply.error);
    replacesId_ = reply.id;
    return {};
  }

 private:
  struct Reply {
    bool done = false;
    std::uint32_t id = 0;
    std::string error;
  };

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& reply = *static_cast<Reply*>(userdata);
    reply.done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      reply.error = base::Clip(e->message ? e->message : e->name, 200);
    } else if (int r = sd_bus_message_read(m, "u", &reply.id); r < 0) {
      reply.error = std::string("reading Notify's reply: ") + std::strerror(-r);
    }
    return 0;
  }

  base::Status open(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) return dropped(base::Clip(address, 200) + ": " + std::strerror(-r));
    return {};
  }

  base::Status dropped(std::string why) {
    bus_ = sd_bus_close_unref(bus_);
    return base::Fail(std::move(why));
  }

  // Runs the connection until the reply comes, the call times out, or the thread is stopped.
  base::Status wait(const Reply& reply) {
    const auto deadline = std::chrono::steady_clock::now() + callTimeout;
    while (!reply.done) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return dropped(std::string("the session bus: ") + std::strerror(-r));
      if (r > 0) continue;
      if (stop_.stop_requested()) return dropped("stopped");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return dropped("no answer within 5 s");
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
        return dropped(std::string("poll: ") + std::strerror(errno));
      }
    }
    return {};
  }

  sd_bus* bus_ = nullptr;
  std::uint32_t replacesId_ = 0;
  int wake_;
  std::stop_token stop_;
};

void serve(std::stop_token stop, base::Channel<std::string>& queue) {
  bool told = false;
  auto tell = [&](const std::string& why) {
    if (told) return;
    told = true;
    LOG_TEXT("No desktop notification service answers (" + why + "); notifications are not shown");
  };
  auto user = FindDesktopUser("desktop notifications");
  std::optional<std::string> refused;
  if (!user) {
    refused = user.error().text;
  } else if (*user) {
    if (base::Status became = becomeUser(**user); !became) refused = became.error().text;
  }
  base::Result<std::string> address = refused ? base::Fail(*refused) : busAddress(*user);

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::stop_callback wakeOnStop(stop, [wake] {
    std::uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
  });
  {
    Session session(wake, stop);
    std::string text;
    while (queue.Receive(text, stop) == base::Received::Value) {
      if (!address) {
        tell(address.error().text);
        continue;
      }
      if (base::Status shown = session.Notify(*address, text); !shown && !stop.stop_requested()) {
        tell(shown.error().text);
      }
    }
  }
  if (wake >= 0) close(wake);
}

}  // namespace

NotificationBus::NotificationBus() : thread_([this](std::stop_token stop) { serve(stop, queue_); }) {}

NotificationBus::~NotificationBus() {
  thread_.request_stop();
  queue_.Close();
}

void NotificationBus::Show(std::string text) {
  queue_.TrySend(std::move(text));
}

}  // namespace platform
