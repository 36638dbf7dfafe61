/*
 * Implements the platform's file operations on POSIX with plain system calls, and reports each
 * failure as text made of the operation, the path and strerror. WriteNewFile and ReadSmallFile
 * check the open descriptor with whatItIs and accept only a regular file that has exactly one
 * name. Links, folders, devices and hard-linked files are refused, not written or read. Read and
 * write loops retry on EINTR and continue until all bytes are handled. ReadLock keeps a descriptor
 * open: ReadAll reads through it from offset zero, and the destructor closes it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

// Reads errno when called, so it must run before any other call that could overwrite errno.
base::Error errnoError(const char* op, const std::string& path) {
  return base::Error{std::string(op) + " " + path + ": " + std::strerror(errno)};
}

// Writes all of `bytes` to `fd`.
base::Status writeAll(int fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so `done` advances by each return until the whole
    // span is written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return writes nothing; setting EIO makes it an error instead of an endless loop.
      if (n == 0) errno = EIO;
      return std::unexpected(errnoError("write", path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace {

// Removes the name itself: unlink never follows a link, and a folder goes only when empty.
void removeName(const std::string& path) {
  // unlink on a folder fails with EISDIR or EPERM, and only then is rmdir tried. Errors are
  // ignored, because a name that remains makes the O_EXCL create fail.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) (void)::rmdir(path.c_str());
}

// What an entry that is no plain file of one name is, for the error texts.
const char* whatItIs(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "no plain file";
  if (st.st_nlink != 1) return "a file with other names";
  return nullptr;
}

}  // namespace

base::Status WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode, bool flush) {
  // Clearing the name first lets the O_EXCL create start fresh. If something reappears before
  // open, the create fails with EEXIST instead of reusing it, and O_NOFOLLOW refuses a link.
  removeName(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoError("create", path));
  struct stat st {};
  base::Status written;
  // A new file has one name; anything else means the folder changed under us.
  if (::fstat(fd, &st) != 0 || whatItIs(st)) {
    written = base::Fail("create " + path + ": not a new file");
  } else {
    written = writeAll(fd, path, bytes);
  }
  // fsync runs only when `flush` is asked and everything before it succeeded.
  if (written && flush && ::fsync(fd) != 0) written = std::unexpected(errnoError("flush", path));
  // close always runs; its failure counts only when `flush` is set and nothing failed earlier.
  if (::close(fd) != 0 && written && flush) written = std::unexpected(errnoError("close", path));
  return written;
}

base::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps open from waiting on a pipe that has no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. With O_NOFOLLOW a link at the final name fails with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(path + " is a symbolic link");
    return std::unexpected(errnoError("open", path));
  }
  struct stat st {};
  std::string out;
  base::Status read;
  if (::fstat(fd, &st) != 0) {
    read = std::unexpected(errnoError("stat", path));
  } else if (const char* what = whatItIs(st)) {
    read = base::Fail(path + " is " + what);
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    read = base::Fail(path + " holds more than " + std::to_string(limit) + " bytes");
  } else {
    // One byte more than allowed tells a file that grew since the check.
    out.resize(limit + 1);
    std::size_t got = 0;
    // Reads until EOF or until limit+1 bytes. With limit 4 and a file that grew to 6 bytes, got
    // reaches 5, and 5 > 4 fails at the check below.
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read = std::unexpected(errnoError("read", path));
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (read && got > limit) read = base::Fail(path + " holds more than " + std::to_string(limit) + " bytes");
  }
  ::close(fd);
  // The descriptor is closed on every path before this return.
  if (!read) return std::unexpected(read.error());
  return out;
}

EntryKind KindOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still reports Link. Any error other than
  // ENOENT gives Other.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

RenameStatus ReplaceRename(const std::string& from, const std::string& to) {
  // rename atomically replaces an existing `to`; `held` is true only for EBUSY.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // EBUSY: a mount point or a file that the system itself holds.
    bool held = errno == EBUSY;
    return std::unexpected(RenameError{base::Error{"rename " + from + " " + to + ": " + std::strerror(errno)}, held});
  }
  return {};
}

// On POSIX the name of a running executable can be replaced by rename.
const bool RenameOverRunningExecutable = true;

base::Status KeepCopy(const std::string& from, const std::string& to) {
  // A hard link shares the data without copying and fails if `to` exists, as the O_EXCL fallback
  // below does.
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  // File systems without hard links (FAT, some network shares): a copy.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errnoError("open", from));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    base::Error err = errnoError("stat", from);
    ::close(in);
    return std::unexpected(err);
  }
  // The copy takes the source's permission bits, and O_EXCL leaves any existing `to` untouched.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    base::Error err = errnoError("open", to);
    ::close(in);
    return std::unexpected(err);
  }
  base::Status copied;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = std::unexpected(errnoError("read", from));
      break;
    }
    if (n == 0) break;
    copied = writeAll(out, to, {reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)});
    if (!copied) break;
  }
  if (copied && ::fsync(out) != 0) copied = std::unexpected(errnoError("flush", to));
  if (::close(out) != 0 && copied) copied = std::unexpected(errnoError("close", to));
  ::close(in);
  // Only a copy this call created with O_EXCL is unlinked after a failure.
  if (!copied) ::unlink(to.c_str());
  return copied;
}

base::Status SyncFolder(const std::string& dir) {
  // An empty `dir` means the current folder. fsync on a folder makes the names created or renamed
  // in it durable.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", dir));
  base::Status synced;
  if (::fsync(fd) != 0) synced = std::unexpected(errnoError("flush", dir));
  ::close(fd);
  return synced;
}

base::Result<std::uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link reports its target's size.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errnoError("stat", path));
  return static_cast<std::uint64_t>(st.st_size);
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errnoError("remove", path));
  return {};
}

base::Status MakeDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Each slash after position 0 closes one prefix. For "a/b/c" the loop makes "a", then "a/b",
    // then "a/b/c" when find returns npos. A leading "/" itself is never made.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is accepted even for a plain file; the stat after the loop decides whether the full
    // path is a folder.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("mkdir " + path + ": not a directory");
  }
  return {};
}

// Does nothing here: on POSIX, hidden depends only on the name, as FileHidden checks.
void HideFile(const std::string&) {}

void ShowFile(const std::string&) {}

bool FileHidden(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  // True when the last component starts with a dot: "d/.cfg" gives start 2, which is '.'. A
  // trailing slash, as in "d/", gives start == size and false.
  return start < path.size() && path[start] == '.';
}

bool FileMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT and ENOTDIR count as missing, so a permission error reports present. stat follows
  // links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

base::Result<ReadLock> ReadLock::Open(const std::string& path) {
  // Only opens the file read-only and hands the descriptor to ReadLock.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  return ReadLock(fd);
}

base::Result<std::string> ReadLock::ReadAll() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread uses its own offset, so each ReadAll starts at byte zero and moves no shared file
    // position.
    ssize_t n = ::pread(static_cast<int>(handle_), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

ReadLock::~ReadLock() {
  // Skips the close when handle_ equals closedHandle.
  if (handle_ != closedHandle) ::close(static_cast<int>(handle_));
}

}  // namespace platform
