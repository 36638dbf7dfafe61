#pragma once
// Destinations of the process-wide log.
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// Standard error when the process has one; on Windows without one, OutputDebugStringW per line.
base::LogSink& StartupLogSink();

// Opens (creating when missing) a file for appending, shared for reading and writing with
// other processes, never truncated, not inherited by child processes. Never closed.
base::Result<base::LogSink*> OpenLogFile(const std::string& path);

// Makes the folder and any missing parents (0755); an existing folder is fine.
base::Status MakeDirectories(const std::string& path);

}  // namespace platform
