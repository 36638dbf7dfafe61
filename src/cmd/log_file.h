#pragma once
#include "base/error.h"
#include "base/log.h"

namespace cmd {

// Opens "<temp>\Velmorandix\logs.txt" for appending, making the folder when missing.
base::Result<base::LogSink*> createAndGetLogFile();

}  // namespace cmd
