/*
 * Makes the log folder under the temp directory, then opens the log file in it. An error from
 * either earlier step is returned before any file is opened.
 */
#include "cmd/log_file.h"

#include "platform/log_file.h"
#include "platform/paths.h"

namespace cmd {

base::Result<base::LogSink*> createAndGetLogFile() {
  auto temp = platform::TempDirectory();
  if (!temp) return std::unexpected(temp.error());
  std::string folder = platform::JoinPath(*temp, "Velmorandix");
  if (auto err = platform::MakeDirectories(folder)) return std::unexpected(*err);
  return platform::OpenLogFile(platform::JoinPath(folder, "logs.txt"));
}

}  // namespace cmd
