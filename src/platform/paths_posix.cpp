/*
 * Finds the temporary directory and the running executable on POSIX, using TMPDIR and
 * /proc/self/exe.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace platform {

const char PathSeparator = '/';

base::Result<std::string> TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return TrimTempDirectory(dir && *dir ? dir : "/tmp", '/');
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink does not report truncation, so a result filling the whole buffer is taken as possibly
  // cut short.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return base::Fail("cannot read /proc/self/exe");
  buf.resize(static_cast<std::size_t>(n));
  return CleanPath(buf, '/');
}

}  // namespace platform
