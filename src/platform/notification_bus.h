#pragma once
// POSIX only: desktop notifications through org.freedesktop.Notifications on the desktop user's
// session bus. A process of its own talks to the bus (notification_sender.h), started at the
// first notification; a thread of ours relays its words. Neither the window task nor the end of
// the program ever waits for that process: a stopped or hung sender costs nothing here.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

class NotificationBus {
 public:
  // `stopAsked` is called from the relay's thread when a "Stop reconnecting" has been chosen.
  explicit NotificationBus(std::function<void()> stopAsked = {});
  // Ends the sender (SIGKILL, waited for a moment only) and joins the relay.
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // Any thread; never blocks. Each notification replaces the one shown before. One that finds
  // the sender's queue full is dropped. A `stopKey` other than 0 offers the action "Stop
  // reconnecting", which TakeStopAsked then gives back while that notification is shown.
  void Show(const std::string& text, std::uint32_t stopKey = 0);

  // Any thread: the key of the notification whose "Stop reconnecting" was chosen since the
  // last call, else 0.
  std::uint32_t TakeStopAsked() { return stopAsked_.exchange(0); }

 private:
  void relay(std::stop_token stop);
  pid_t start();
  bool wait(pollfd* fds, nfds_t count);
  bool hear();
  void tell(const std::string& why);
  void wake();

  int socket_ = -1;     // ours
  int senderEnd_ = -1;  // the sender's, until it has it
  int wake_ = -1;       // an eventfd: the first notification, or the stop
  std::atomic<bool> wanted_{false};
  std::atomic<std::uint32_t> stopAsked_{0};
  std::function<void()> onStopAsked_;
  bool told_ = false;   // relay only
  std::jthread relay_;  // last: started once the rest is in place
};

}  // namespace platform
