#pragma once
// What the player is told when the program stops on a failure.
#include <string>

namespace app {

// The part that failed, which decides what the player is told to do.
enum class Stop { UpdatePhase, Capture, Launcher, Window };

inline constexpr char StopCaption[] = "ZORV Desktop stopped";

// The program's name, the log's line, what to do, and where the log is (left out when empty).
std::string StopMessage(Stop why, const std::string& line, const std::string& logPath);

}  // namespace app
