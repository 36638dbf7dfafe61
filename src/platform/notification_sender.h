#pragma once
// The desktop notifications' sender (POSIX): a process of its own that talks to the session
// bus, started by NotificationBus (notification_bus.h) from this program's own executable. Under
// sudo or pkexec it is the desktop user's process alone, so that user can stop or end it, and
// read its memory, without touching the program. Windows has no such process.
#include <cstdint>
#include <optional>

namespace platform {

// Names the sender's socket in its environment. The program never has it in its own
// environment: the parent sets it for the sender alone, beside a socket that it made itself.
inline constexpr char NotificationSenderVariable[] = "ZORV_DESKTOP_NOTIFICATIONS";
// The sender's end of the socket, and the variable's value.
inline constexpr int NotificationSenderSocket = 3;
inline constexpr char NotificationSenderValue[] = "3";

// Main's first call. When this process is the sender that a running copy of the program
// started (the variable names a socket that this process's parent made), it serves that parent
// until the parent goes or closes the socket, and returns the exit status. Otherwise, and on
// Windows always, it returns none at once and the program runs.
std::optional<int> RunAsNotificationSender();

// What goes over the sender's socket (a unix SOCK_SEQPACKET pair): one message per packet, a
// kind first, then a key (4 bytes, this machine's byte order) where the kind has one, then text.
// A notification's key, when not 0, offers the action "Stop reconnecting".
enum class SenderMessage : char {
  Show = 'N',         // to the sender: key, text. Replaces the notification shown before.
  Unavailable = 'U',  // from the sender: text, why a notification could not be shown
  NotStarted = 'E',   // from the sender before its start: the error number (4 bytes)
  StopAsked = 'A',    // from the sender: key, of the notification shown whose action was chosen
};

}  // namespace platform
