/*
 * Counts the entries of /proc/self/task, one per thread of this process; any error while listing
 * gives 0.
 */
#include <filesystem>
#include <system_error>

#include "platform/thread_count.h"

namespace platform {

std::size_t ThreadCount() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

}  // namespace platform
