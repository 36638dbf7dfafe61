#pragma once
// File operations of the self-replacement and the driver installer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// Puts a new file with `bytes` at `path`, never writing through what stood there: whatever
// name was at `path` is removed without being followed (a link goes, not its target; a file
// with other names keeps them; an empty folder goes), then the file is created exclusively
// (POSIX O_CREAT|O_EXCL|O_NOFOLLOW; Windows CREATE_NEW on the name itself) and must have this
// one name. `mode` is the POSIX permission (on Windows only the owner's write bit counts:
// without it the file is read-only). With `flush` the bytes reach the disk (fsync,
// FlushFileBuffers) before the file is closed, and a failed flush or close is reported: a file
// about to be renamed into place must survive a power loss.
base::Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode,
                          bool flush = false);

// The whole content of the plain file at `path`, when it holds at most `limit` bytes. Anything
// else is an error that says what stands there: a link (not followed), a folder, a pipe or
// device, a file with more than one name, or a larger file. Nothing blocks on a pipe.
base::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// What stands at `path`, links not followed.
enum class EntryKind { Missing, File, Link, Folder, Other };
EntryKind KindOf(const std::string& path);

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
