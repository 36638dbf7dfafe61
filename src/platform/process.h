#pragma once
// Child processes.
#include <cstdint>
#include <stop_token>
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
// (see health_report.h) and says through it once that it has started (its first frame), then
// once that it is healthy (its main screen). It and the processes it starts are kept together,
// so that End reaches them all: POSIX, a process group of its own; Windows, a job object.
class ReportingChild {
 public:
  ReportingChild(ReportingChild&& other) noexcept;
  ReportingChild& operator=(ReportingChild&&) = delete;
  // Leaves the child running: ending it is End's.
  ~ReportingChild();

  enum class Word {
    Started,  // its first frame
    Healthy,  // its main screen (a build that knows no Started says only this)
    Silent,   // the channel closed: no word comes any more
    Ended,    // the process has ended, whoever still holds the channel
    Stopped,  // `stop` was requested
  };
  // Blocks until the child's next word, or `stop`. Each word comes at most once; a word sent
  // just before the end comes before Ended. After Ended, Ended again.
  base::Result<Word> NextWord(std::stop_token stop);
  // Ends the child and every process it started that is still in its group or job, at once
  // (SIGKILL, TerminateJobObject); it is still to be waited for. Also after the child itself has
  // ended, up to Wait.
  void End();
  // Blocks until the child has ended, and returns its exit code as RunAndWait does. The
  // processes it started are left as they are.
  base::Result<unsigned long> Wait();

 private:
  friend base::Result<ReportingChild> StartReporting(const std::string&, const std::vector<std::string>&);
  static constexpr std::intptr_t none = -1;
  ReportingChild(std::string program, std::intptr_t process, std::intptr_t ends, std::intptr_t started,
                 std::intptr_t healthy, std::intptr_t job)
      : program_(std::move(program)), process_(process), ends_(ends), started_(started), healthy_(healthy), job_(job) {}
  std::string program_;
  std::intptr_t process_;  // POSIX: the pid, also its process group's id; Windows: the process handle
  std::intptr_t ends_;     // POSIX: a pidfd, readable once the process has ended; Windows: none
  std::intptr_t started_;  // POSIX: the pipe's read end (both words); Windows: the "started" event
  std::intptr_t healthy_;  // Windows: the "healthy" event; POSIX: none
  std::intptr_t job_;      // Windows: its job object, none where it could not be put in one; POSIX: none
  bool saidStarted_ = false;
  bool saidHealthy_ = false;
  bool ended_ = false;
};

// Starts `program` as RunAndWait does with Stdio::Inherit, and hands it the report channel:
// beside the standard streams it inherits only that (POSIX), or nothing (Windows: named events
// whose name only the child learns), and HealthReportVariable names it.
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
