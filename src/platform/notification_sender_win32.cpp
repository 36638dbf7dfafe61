#include "platform/notification_sender.h"

namespace platform {

// The notification-area icon shows Windows' notifications, from the program itself.
std::optional<int> RunAsNotificationSender() {
  return std::nullopt;
}

}  // namespace platform
