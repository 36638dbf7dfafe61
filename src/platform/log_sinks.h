#pragma once
// The writers behind the process-wide log (standard error or the debugger, an append-only
// file), and the check of the program's folder under the temporary directory.
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace platform {

// Standard error when the process has one; on Windows without one, OutputDebugStringW per line.
base::LogSink& StartupLogSink();

// `file`, and on Linux, when standard error is a terminal, that terminal as well: someone who
// starts the program from a shell sees its log there. The file gets the same lines either way.
base::LogSink* WithTerminal(base::LogSink* file);

// MakeDirectories (files.h), then a check of the folder itself: a real folder (no symbolic link or
// junction) owned by this account or by the system (root; on Windows also the
// Administrators group, which owns what an elevated process makes); elsewhere also one that
// no other account may write to. The program runs elevated and the folder lies under a temporary directory that
// other accounts may be able to write to: they must not choose where its files land.
base::Status MakeOwnFolder(const std::string& folder);

// Opens (creating when missing) `name` in the checked folder `folder` for appending, shared
// for reading and writing with other processes, never truncated, not inherited by child
// processes, never closed. A link is not followed, the open never blocks (a FIFO), and
// anything but a regular file is refused.
base::Result<base::LogSink*> OpenLogFile(const std::string& folder, const std::string& name);

}  // namespace platform
