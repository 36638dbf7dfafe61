#pragma once
// Child processes.
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// This process's arguments, the program name first.
std::vector<std::string> CommandLineArguments();

enum class Stdio { Inherit, Null };

// Starts `program` (a full path) with `args` (without the program name), this process's
// environment and working directory, and no other handle inherited; waits for it to end and
// returns its exit code.
base::Result<unsigned long> RunAndWait(const std::string& program, const std::vector<std::string>& args, Stdio stdio);

// "exit status N": decimal below 65536, else "0x" and lower-case hexadecimal.
std::string ExitStatusText(unsigned long code);

// Joins argv into one Windows command line so that CommandLineToArgvW gives every element back.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
