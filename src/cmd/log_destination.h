#pragma once
// Where the program's log file lies; platform/log_sinks.h writes it.
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace cmd {

// Opens "<temp>\Velmorandix\logs.txt" for appending, making the folder when missing. An error
// when the folder or the file is not the program's own (a link, a FIFO, another account's).
base::Result<base::LogSink*> createAndGetLogFile();

// That file's path, as the player finds it.
base::Result<std::string> logFilePath();

}  // namespace cmd
