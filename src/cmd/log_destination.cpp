/*
 * Opens and names the log file under the temp directory. Both functions join the same folder and
 * file name, so a change to one must also go into the other.
 */
#include "cmd/log_destination.h"

#include "platform/log_sinks.h"
#include "platform/paths.h"

namespace cmd {

base::Result<base::LogSink*> createAndGetLogFile() {
  auto temp = platform::TempDirectory();
  if (!temp) return std::unexpected(temp.error());
  return platform::OpenLogFile(platform::JoinPath(*temp, "Velmorandix"), "logs.txt");
}

base::Result<std::string> logFilePath() {
  auto temp = platform::TempDirectory();
  if (!temp) return std::unexpected(temp.error());
  return platform::JoinPath(platform::JoinPath(*temp, "Velmorandix"), "logs.txt");
}

}  // namespace cmd
