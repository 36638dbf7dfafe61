#pragma once
// Running the build that now stands at the executable's path.
#include <string>
#include <vector>

#include "base/error.h"

namespace update {

// Runs `program` with `args`, this process's environment, working directory and standard
// streams, and waits: an error unless it ended with status 0 ("exit status N").
base::Status runAndWait(const std::string& program, const std::vector<std::string>& args);

// The executable at the running executable's path, with this process's arguments minus the first.
base::Status restartSelf();

}  // namespace update
