#pragma once
// POSIX only, for process_posix.cpp: the desktop user that a root process started through sudo
// or pkexec acts for.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct DesktopUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;     // supplementary groups, `gid` among them
  std::vector<std::string> env;  // the child's whole environment
};

// Whom a child named `program` runs as. None: as this process (not root, or root on its own
// behalf). Once SUDO_UID or PKEXEC_UID is set, that user with the group from the user database
// (or SUDO_GID when it is one of the user's groups), or the error
// "<reason>; not starting <program> as root".
base::Result<std::optional<DesktopUser>> FindDesktopUser(const std::string& program);

}  // namespace platform
