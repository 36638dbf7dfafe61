#pragma once
// What the player is told when the program stops on a failure.
#include <string>

#include "base/error.h"

namespace app {

// The part that failed, which decides what the player is told to do.
using Stop = base::Part;

inline constexpr char StopCaption[] = "ZORV Desktop stopped";

// The program's name, the failure's log line, what to do (from the failure's part and facts),
// and where the log is (left out when empty).
std::string StopMessage(const base::Error& failure, const std::string& logPath);

}  // namespace app
