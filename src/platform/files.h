#pragma once
// File operations of the self-replacement and the driver installer.
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// Creates or truncates `path` and writes all of `bytes`; `mode` is the POSIX permission.
base::Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode);

// Rename that replaces an existing destination (MoveFileExW with MOVEFILE_REPLACE_EXISTING).
base::Status ReplaceRename(const std::string& from, const std::string& to);

base::Status RemoveFile(const std::string& path);

// Sets the hidden attribute alone (Windows); nothing elsewhere. The result is not examined.
void HideFile(const std::string& path);

// True only when the system answers that the path does not exist (Windows: error 2, 3 or 53).
bool FileMissing(const std::string& path);

}  // namespace platform
