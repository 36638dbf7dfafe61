/*
 * Implements the same platform file operations on Windows with wide-character Win32 calls. Paths
 * are converted with win32::Widen and error codes with win32::ErrorText. WriteNewFile and
 * ReadSmallFile open with FILE_FLAG_OPEN_REPARSE_POINT and, through whatItIs, accept only a disk
 * file with one link. Unlike POSIX, hidden is an attribute set by HideFile and ShowFile,
 * SyncFolder does nothing, and RenameOverRunningExecutable is false. ReadLock keeps a handle that
 * shares only reading, so others cannot open the file for writing while it lives.
 */
#include <algorithm>

#include "platform/files.h"
#include "platform/win32_util.h"

namespace platform {
namespace {

// Must run before any other call that could overwrite GetLastError.
base::Error lastError(const char* op, const std::string& path) {
  return base::Error{std::string(op) + " " + path + ": " + win32::ErrorText(GetLastError())};
}

}  // namespace

namespace {

// Removes the name itself: a link or junction goes, not what it points to; a hard link's other
// names stay; a folder goes only when empty.
void removeName(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A name that is not there needs nothing. Failures below are ignored, because a remaining name
  // makes CREATE_NEW fail.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

// What an entry that is no plain file of one name is, for the error texts.
const char* whatItIs(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  // Pipes, consoles and character devices report a type other than FILE_TYPE_DISK.
  if (GetFileType(file) != FILE_TYPE_DISK) return "no plain file";
  if (info.nNumberOfLinks != 1) return "a file with other names";
  return nullptr;
}

}  // namespace

base::Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode, bool flush) {
  std::wstring wide = win32::Widen(path);
  removeName(wide);
  // The owner-write bit 0200 decides the attribute: 0644 gives a normal file, 0444 a read-only
  // one.
  DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW fails on any name that is there, a dangling link included; the reparse flag keeps
  // the open on the name itself.
  win32::Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::unexpected(lastError("create", path));
  base::Status outcome;
  BY_HANDLE_FILE_INFORMATION info{};
  // On failure, `outcome` is false, and the write loop and flush are skipped.
  if (!GetFileInformationByHandle(file.get(), &info) || whatItIs(file.get(), info)) {
    outcome = base::Fail("create " + path + ": not a new file");
  }
  std::size_t done = 0;
  while (outcome && done < bytes.size()) {
    // WriteFile takes a DWORD count, so writes go in chunks of at most 1 GiB; a 3 GiB body takes
    // three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    // A write that reports zero bytes counts as failed, to avoid looping forever.
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      outcome = std::unexpected(lastError("write", path));
      break;
    }
    done += written;
  }
  if (outcome && flush && !FlushFileBuffers(file.get())) outcome = std::unexpected(lastError("flush", path));
  // The handle always closes; a close failure counts only with `flush` and no earlier error.
  if (!file.close() && outcome && flush) outcome = std::unexpected(lastError("close", path));
  return outcome;
}

base::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  // Backup semantics open a folder too, so that it can be named; nobody may write meanwhile.
  win32::Handle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(lastError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(lastError("stat", path));
  if (const char* what = whatItIs(file.get(), info)) return base::Fail(path + " is " + what);
  std::string tooLarge = path + " holds more than " + std::to_string(limit) + " bytes";
  // Any non-zero high word means at least 4 GiB, which is over any size_t limit this check can
  // pass.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) return base::Fail(tooLarge);
  // One byte more than allowed tells a file that grew since the check.
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), out.data() + got, static_cast<DWORD>(out.size() - got), &n, nullptr)) {
      return std::unexpected(lastError("read", path));
    }
    if (n == 0) break;
    got += n;
    // With limit 4 the buffer holds 5 bytes. Filling it means the file grew past the limit after
    // the size check.
    if (got == out.size()) return base::Fail(tooLarge);
  }
  out.resize(got);
  return out;
}

EntryKind KindOf(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    // An unreachable network path counts as missing, like an absent file or folder.
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
    return missing ? EntryKind::Missing : EntryKind::Other;
  }
  // Any reparse point, a junction included, is Link. Everything that is neither a link nor a
  // folder is File, unlike POSIX, which has Other.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::File;
}

RenameStatus ReplaceRename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = GetLastError();
    // Sharing, lock and access-denied errors all count as `held`.
    bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
    return std::unexpected(RenameError{base::Error{"rename " + from + " " + to + ": " + win32::ErrorText(code)}, held});
  }
  return {};
}

// On Windows the name of a running executable cannot be replaced by rename.
const bool RenameOverRunningExecutable = false;

base::Status KeepCopy(const std::string& from, const std::string& to) {
  std::wstring source = win32::Widen(from), copy = win32::Widen(to);
  // A hard link is tried first. CopyFileW with TRUE fails if `to` exists, and its error names only
  // `from`.
  if (CreateHardLinkW(copy.c_str(), source.c_str(), nullptr)) return {};
  if (!CopyFileW(source.c_str(), copy.c_str(), TRUE)) return std::unexpected(lastError("copy", from));
  return {};
}

// Does nothing on Windows, so the call succeeds.
base::Status SyncFolder(const std::string&) {
  return {};
}

base::Result<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(lastError("stat", path));
  }
  // Joins the two halves: high 1 and low 0 give 4294967296.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

base::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(win32::Widen(path).c_str())) return std::unexpected(lastError("remove", path));
  return {};
}

base::Status MakeDirectories(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  // Walk from the first element after the root; existing folders are fine.
  for (std::size_t pos = wide.find(L'\\', 3);; pos = wide.find(L'\\', pos + 1)) {
    std::wstring partial = wide.substr(0, pos);
    // A prefix that ends in ':' is a bare drive and is not created.
    if (!partial.empty() && partial.back() != L':' && !CreateDirectoryW(partial.c_str(), nullptr)) {
      DWORD e = GetLastError();
      // Access denied is accepted like already-exists; the attribute check after the loop decides
      // the outcome.
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) {
        return base::Fail("mkdir " + win32::Narrow(partial) + ": " + win32::ErrorText(e));
      }
    }
    if (pos == std::wstring::npos) break;
  }
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Fail("mkdir " + path + ": not a directory");
  }
  return {};
}

void HideFile(const std::string& path) {
  // Replaces all attributes with HIDDEN alone, which drops read-only and the others; failure is
  // ignored.
  SetFileAttributesW(win32::Widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void ShowFile(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  // When nothing remains after clearing HIDDEN, FILE_ATTRIBUTE_NORMAL stands for no attributes.
  SetFileAttributesW(wide.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

bool FileHidden(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

bool FileMissing(const std::string& path) {
  if (GetFileAttributesW(win32::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD code = GetLastError();
  // Other errors, such as access denied, report the entry as present.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

base::Result<ReadLock> ReadLock::Open(const std::string& path) {
  // Sharing only reading lets others read while the lock lives, but an open for writing or
  // deleting fails.
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", path));
  return ReadLock(reinterpret_cast<std::intptr_t>(file));
}

base::Result<std::string> ReadLock::ReadAll() const {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  // ReadFile moves the handle's file pointer, so each ReadAll first rewinds it to byte zero.
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
    return base::Fail("read: " + win32::ErrorText(GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) return base::Fail("read: " + win32::ErrorText(GetLastError()));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

ReadLock::~ReadLock() {
  // A temporary win32::Handle closes the raw handle.
  if (handle_ != closedHandle) win32::Handle(reinterpret_cast<HANDLE>(handle_)).close();
}

}  // namespace platform
