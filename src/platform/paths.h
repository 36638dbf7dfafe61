#pragma once
// Where things are: the temporary directory, the running executable, the Windows system directory.
#include <string>

#include "base/error.h"

namespace platform {

// '\\' on Windows, '/' elsewhere.
extern const char PathSeparator;

// Joins with PathSeparator: JoinPath("C:\\Temp", "Velmorandix").
std::string JoinPath(const std::string& dir, const std::string& name);

// The user's temporary directory without its trailing separator (Windows: GetTempPathW;
// elsewhere: TMPDIR, else /tmp), as UTF-8.
base::Result<std::string> TempDirectory();

// Drops one trailing separator, except from a root ("C:\\" or "/"), which stays as it is.
std::string TrimTempDirectory(std::string path, char separator);

// Full, cleaned path of the running executable, asked of the system at each call. A
// self-replacement renames the running file, after which the answer may name the renamed file:
// main asks once, at start-up, and hands the answer down.
base::Result<std::string> ExecutablePath();

// Windows only: the directory the system's own programs and libraries live in
// (GetSystemDirectoryW). Nothing elsewhere looks for programs there.
base::Result<std::string> SystemDirectory();

// Repeated separators, "." and ".." elements removed (lexically).
std::string CleanPath(const std::string& path, char separator);

}  // namespace platform
