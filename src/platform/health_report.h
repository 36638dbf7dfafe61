#pragma once
// A child's word to the process that started it: "I am up". The parent (StartReporting in
// process.h) makes the channel, hands it down as an inherited handle, and names it in one
// environment variable, the only one this program reads of its own.
#include "base/error.h"

namespace platform {

inline constexpr char HealthReportVariable[] = "ZORV_DESKTOP_HEALTH_REPORT";

// Says once, through the channel that the variable names, that this process is healthy; later
// calls do nothing. Nothing either when the variable is not set: no one waits. An error when
// it names no channel of the kind a parent hands down (POSIX: a pipe's write end; Windows: an
// event), which then is left alone.
base::Status ReportHealthy();

}  // namespace platform
