#pragma once
// Child processes.
#include <cstdint>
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

// A child started by StartReporting, which holds the other end of a channel made for it alone
// (see health_report.h) and says through it once that it is healthy.
class ReportingChild {
 public:
  ReportingChild(ReportingChild&& other) noexcept;
  ReportingChild& operator=(ReportingChild&&) = delete;
  ~ReportingChild();

  // Blocks until the child has reported (true), or has ended without a report (false).
  base::Result<bool> WaitForReport();
  // Blocks until the child has ended, and returns its exit code as RunAndWait does.
  base::Result<unsigned long> Wait();

 private:
  friend base::Result<ReportingChild> StartReporting(const std::string&, const std::vector<std::string>&);
  static constexpr std::intptr_t none = -1;
  ReportingChild(std::string program, std::intptr_t process, std::intptr_t report)
      : program_(std::move(program)), process_(process), report_(report) {}
  std::string program_;
  std::intptr_t process_;  // POSIX: the pid; Windows: the process handle
  std::intptr_t report_;   // POSIX: the pipe's read end; Windows: the event
};

// Starts `program` as RunAndWait does with Stdio::Inherit, and hands it the report channel:
// beside the standard streams it inherits only that, and HealthReportVariable names it.
base::Result<ReportingChild> StartReporting(const std::string& program, const std::vector<std::string>& args);

// Who a detached child runs as. InvokingUser matters where this process runs as root on behalf
// of someone (sudo, pkexec): the child then runs as that user, with the user's groups and
// session variables. Elsewhere, and without those variables, it is the same as Self.
enum class RunAs { Self, InvokingUser };

// Starts `program` with `args` (without the program name), standard streams on the null device,
// no other handle inherited, and returns once it runs; nothing waits for it or keeps a reference
// to it. A program name without a directory is looked up on the search path (POSIX).
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args, RunAs as = RunAs::Self);

// "exit status N": decimal below 65536, else "0x" and lower-case hexadecimal.
std::string ExitStatusText(unsigned long code);

// Joins argv into one Windows command line so that CommandLineToArgvW gives every element back.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
