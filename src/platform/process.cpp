/*
 * Formats exit codes and builds Windows command lines from argument lists, and moves
 * ReportingChild objects between owners.
 */
#include <cstdio>
#include <utility>

#include "platform/process.h"

namespace platform {

std::string ExitStatusText(unsigned long code) {
  char buf[32];
  // Codes 1 and 65535 print in decimal; 65536 prints as "exit status 0x10000".
  if (code < 65536) {
    std::snprintf(buf, sizeof buf, "exit status %lu", code);
  } else {
    std::snprintf(buf, sizeof buf, "exit status 0x%lx", code);
  }
  return buf;
}

std::string QuoteCommandLine(const std::vector<std::string>& argv) {
  // The rules CommandLineToArgvW reads back: backslashes are literal unless they precede a
  // quote, where they must be doubled; quotes inside are escaped with a backslash.
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) out.push_back(' ');
    // An empty argument is still quoted, as "", so it survives as an element.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
      // "a\\\"b".
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
  }
  return out;
}

// The moved-from object keeps only `none` handles, so its destructor neither closes descriptors
// nor stops passing signals on.
ReportingChild::ReportingChild(ReportingChild&& other) noexcept
    : program_(std::move(other.program_)),
      process_(std::exchange(other.process_, none)),
      ends_(std::exchange(other.ends_, none)),
      started_(std::exchange(other.started_, none)),
      healthy_(std::exchange(other.healthy_, none)),
      job_(std::exchange(other.job_, none)),
      saidStarted_(other.saidStarted_),
      saidHealthy_(other.saidHealthy_),
      ended_(other.ended_) {}

}  // namespace platform
