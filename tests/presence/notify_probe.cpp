// Shows each line of standard input as a desktop notification and ends at the input's end; the
// log goes to standard error.
#include <iostream>
#include <optional>
#include <string>

#include "platform/notification_bus.h"
#include "platform/notification_sender.h"
#include "support/capture_log.h"

int main() {
  // The notifications' sender is this very executable.
  if (std::optional<int> sent = platform::RunAsNotificationSender()) return *sent;
  testing_support::StderrLog log;
  base::SetLogSink(&log);
  {
    platform::NotificationBus bus;
    std::string line;
    while (std::getline(std::cin, line)) bus.Show(line);
  }
  base::SetLogSink(nullptr);
  return 0;
}
