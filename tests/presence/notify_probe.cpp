// Shows each line of standard input as a desktop notification and ends at the input's end; the
// log goes to standard error.
#include <iostream>
#include <string>

#include "platform/notification_bus.h"
#include "support/capture_log.h"

int main() {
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
