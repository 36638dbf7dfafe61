#pragma once
// File operations of the self-replacement and the driver installer.
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// Creates or truncates `path` and writes all of `bytes`; `mode` is the POSIX permission (on
// Windows only the owner's write bit counts: without it the file is read-only). With `flush`
// the bytes reach the disk (fsync, FlushFileBuffers) before the file is closed, and a failed
// flush or close is reported: a file about to be renamed into place must survive a power loss.
base::Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode,
                            bool flush = false);

// A failed rename; `held` when it failed only because another program holds one of the files
// open (Windows: a sharing violation or access denied, as a virus scanner causes on a freshly
// written executable), which passes once that program lets go.
struct RenameError {
  base::Error error;
  bool held = false;
};
using RenameStatus = std::expected<void, RenameError>;

// Rename that replaces an existing destination (MoveFileExW with MOVEFILE_REPLACE_EXISTING).
RenameStatus ReplaceRename(const std::string& from, const std::string& to);

// True where a file can be renamed over a running executable in one step (POSIX); on Windows a
// running executable can only be renamed away.
extern const bool RenameOverRunningExecutable;

// A second name for the file at `from` (a hard link), or a flushed copy where links fail.
base::Status KeepCopy(const std::string& from, const std::string& to);

// Flushes the folder's entries to the disk, so that renames in it survive a power loss (POSIX);
// nothing on Windows, where the file system journals them.
base::Status SyncFolder(const std::string& dir);

// The file's size in bytes.
base::Result<std::uint64_t> FileSize(const std::string& path);

base::Status RemoveFile(const std::string& path);

// Makes the folder and any missing parents (0755); an existing folder is fine.
base::Status MakeDirectories(const std::string& path);

// Sets the hidden attribute alone (Windows); nothing elsewhere. The result is not examined.
void HideFile(const std::string& path);

// Clears the hidden attribute (Windows), as for a hidden companion file moved back to the
// executable's path; nothing elsewhere. The result is not examined.
void ShowFile(const std::string& path);

// Windows: the hidden attribute; elsewhere: a name that begins with a dot.
bool FileHidden(const std::string& path);

// True only when the system answers that the path does not exist (Windows: error 2, 3 or 53).
bool FileMissing(const std::string& path);

// Keeps a file open for reading while denying others the right to write, rename or delete it
// (Windows share modes); elsewhere only an open descriptor. Closed on destruction.
class ReadLock {
 public:
  static base::Result<ReadLock> Open(const std::string& path);
  ReadLock(ReadLock&& other) noexcept : handle_(other.handle_) { other.handle_ = closedHandle; }
  ReadLock& operator=(ReadLock&&) = delete;
  ~ReadLock();
  // The file's whole content, read through this handle.
  base::Result<std::string> ReadAll() const;

 private:
  static constexpr std::intptr_t closedHandle = -1;
  explicit ReadLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace platform
