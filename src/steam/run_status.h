#pragma once
// A monitoring run's status as the program shows it: one record for the program's life, written
// by the running watchdog and read by the status line, its tooltip, the notification-area icon
// and the notifications. Each field is read and written as one atomic value, with no lock; none
// is reset between runs: a new run begins with what the last one left.
#include <atomic>
#include <cstdint>

namespace steam {

// Why the next reconnect request waits, with the counts of a full server's last answer.
struct RequestWait {
  // Two bytes: the record is four, which every target stores as one word.
  enum class Why : std::uint16_t {
    Nothing,
    ServerSilent,  // held: the server answered before and no longer does
    ServerFull,    // made at expiry all the same, and at once when a slot frees
  };
  Why why = Why::Nothing;
  std::uint8_t players = 0;
  std::uint8_t maxPlayers = 0;
  bool operator==(const RequestWait&) const = default;
};

struct RunStatus {
  std::atomic<bool> ConnectionStatus{false};  // the server's traffic is seen
  std::atomic<std::int64_t> RetryIn{0};       // nanoseconds left of the countdown
  // The watchdogs' reconnect requests so far (all runs), and when the last one was made (Unix
  // seconds, for the player's clock).
  std::atomic<int> ReconnectRequests{0};
  std::atomic<std::int64_t> LastReconnectAt{0};
  std::atomic<RequestWait> Waits{};
};

static_assert(std::atomic<RequestWait>::is_always_lock_free);

}  // namespace steam
