#pragma once
// One instance at a time may install an update of a given executable.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// Held while this process replaces the executable at a path; released on destruction, and by
// the system when the process ends in any way. POSIX: an flock on ".<name>.lock" beside the
// executable, a plain file of one name opened for reading only (whatever else stands at that
// name is removed first, without being followed); Windows: a named mutex derived from the
// executable's path.
class UpdateLock {
 public:
  // Nothing when another process holds it; an error when it cannot be made.
  static base::Result<std::optional<UpdateLock>> TryTake(const std::string& executable);
  UpdateLock(UpdateLock&& other) noexcept : handle_(other.handle_) { other.handle_ = closedHandle; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  static constexpr std::intptr_t closedHandle = -1;
  explicit UpdateLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace platform
