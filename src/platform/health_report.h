#pragma once
// A child's word to the process that started it: "I have started" (its first frame), then "I
// am healthy" (its main screen). The parent (StartReporting in process.h) makes the channel,
// hands it down, and names it in one environment variable, one of the two this program reads of
// its own (the other: notification_sender.h).
#include "base/error.h"

namespace platform {

inline constexpr char HealthReportVariable[] = "ZORV_DESKTOP_HEALTH_REPORT";

// What a parent that waits for both words puts in the variable on POSIX: the pipe is always
// descriptor 3. A plain "3" comes from a build that waits for "healthy" only, and gets only
// that. (Windows: the name of an event pair; a number is an older parent's inherited event.)
inline constexpr char TwoWordReportValue[] = "3+started";

// Says once, through the channel that the variable names, that this process has drawn its
// first frame; later calls do nothing. Nothing either when the variable is not set (no one
// waits) or names a parent that waits for "healthy" only. An error when it names no channel of
// the kind a parent hands down, which then is left alone.
base::Status ReportStarted();

// Says once that this process is healthy, and closes the channel; otherwise as ReportStarted.
base::Status ReportHealthy();

}  // namespace platform
