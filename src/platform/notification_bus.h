#pragma once
// POSIX only: desktop notifications through org.freedesktop.Notifications on the desktop user's
// session bus, from a thread of their own so that the window task never waits for the bus.
#include <cstdint>
#include <string>
#include <thread>

#include "base/channel.h"

namespace platform {

class NotificationBus {
 public:
  NotificationBus();
  ~NotificationBus();  // cancels a call under way and joins the thread
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // Any thread; never blocks. Each notification replaces the one shown before. A notification
  // that finds the queue full is dropped.
  void Show(std::string text);

 private:
  base::Channel<std::string> queue_{8};
  std::jthread thread_;
};

}  // namespace platform
