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

// Who a detached child runs as. InvokingUser matters where this process runs as root on behalf
// of someone (sudo, pkexec): the child then runs as that user, with the user's groups and
// session variables. Elsewhere, and without those variables, it is the same as Self.
enum class RunAs { Self, InvokingUser };

// Starts `program` with `args` (without the program name), standard streams on the null device,
// no other handle inherited, and returns once it runs; nothing waits for it or keeps a reference
// to it. A program name without a directory is looked up on the search path (POSIX).
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                           RunAs as = RunAs::Self);

// "exit status N": decimal below 65536, else "0x" and lower-case hexadecimal.
std::string ExitStatusText(unsigned long code);

// Joins argv into one Windows command line so that CommandLineToArgvW gives every element back.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
