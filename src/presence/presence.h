#pragma once
// What the program shows outside its window: the notification-area icon's tooltip and mark, and
// the notifications at the turns of the connection. Pure logic: the caller hands in the status
// as it stands and shows what comes back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace presence {

// The status as the main screen shows it.
struct Snapshot {
  bool started = false;    // a monitor run is going
  bool connected = false;  // the status is green
  std::int64_t retryInNs = 0;
  int reconnectRequests = 0;    // all runs so far
  bool held = false;            // the next request waits for the server to answer again
  std::string_view statusText;  // the status line's text
  // The server's name from the status query, else its address; needed only at a turn to red
  // and when a request begins to wait.
  std::string server;
  bool inFront = false;  // the program's window has the focus
};

enum class Mark { Grey, Green, Red };

struct Look {
  std::string_view tooltip;  // the snapshot's status text
  Mark mark = Mark::Grey;
  bool operator==(const Look&) const = default;
};

Look LookOf(const Snapshot& s);

// "45 s", "1 min 12 s", "2 h 5 min".
std::string DurationText(base::Duration d);

// Decides the notifications from successive snapshots.
class Notices {
 public:
  explicit Notices(base::Clock& clock) : clock_(clock) {}
  // The notifications that the change since the last snapshot makes, oldest first; none while
  // the window is in front (the player is looking at the status line).
  std::vector<std::string> Next(const Snapshot& s);

  // The loss that the notifications of the last Next offer to end ("Stop reconnecting"): the
  // turn to red and the requests made while it lasts do; 0 when they offer nothing.
  std::uint32_t Offered() const { return red_ ? loss_ : 0; }
  // Whether loss `key` (from Offered) still lasts, as of the last Next: only then does its
  // "Stop reconnecting" stop the run. A later loss has another key.
  bool Lasts(std::uint32_t key) const { return key != 0 && red_ && key == loss_; }

 private:
  base::Clock& clock_;
  bool seen_ = false;
  bool red_ = false;  // started and not connected, after having been green
  bool wasGreen_ = false;
  bool held_ = false;
  int requests_ = 0;
  int requestsWhileRed_ = 0;
  base::TimePoint lostAt_{};
  std::uint32_t loss_ = 0;  // counts the turns to red: each loss's key
};

}  // namespace presence
