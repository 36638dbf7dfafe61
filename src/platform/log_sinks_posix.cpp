#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.h"
#include "platform/log_sinks.h"

namespace platform {
namespace {

class FdSink final : public base::LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override {
    // O_APPEND makes every write land at the end, also with other writers of the same file.
    ssize_t ignored = ::write(fd_, line.data(), line.size());
    (void)ignored;
  }

 private:
  int fd_;
};

class BothSinks final : public base::LogSink {
 public:
  BothSinks(base::LogSink& first, base::LogSink& second) : first_(first), second_(second) {}
  void write(std::string_view line) override {
    first_.write(line);
    second_.write(line);
  }

 private:
  base::LogSink& first_;
  base::LogSink& second_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string failure(const std::string& path, const char* what) {
  return path + ": " + what;
}

// The folder opened for the files made in it: through the descriptor, a folder renamed and
// replaced after the check cannot redirect them.
base::Status openOwnFolder(const std::string& folder, Fd& dir) {
  if (base::Status made = MakeDirectories(folder); !made) return made;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(failure(folder, "not a real folder (a symbolic link)"));
    return base::Fail(failure(folder, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return base::Fail(failure(folder, std::strerror(errno)));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Fail(failure(folder, ("owned by another account (uid " + std::to_string(st.st_uid) + ")").c_str()));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return base::Fail(failure(folder, "other accounts may write to it"));
  return {};
}

}  // namespace

base::LogSink& StartupLogSink() {
  static auto* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

base::LogSink* WithTerminal(base::LogSink* file) {
  if (!::isatty(STDERR_FILENO)) return file;
  return new BothSinks(*file, StartupLogSink());
}

base::Status MakeOwnFolder(const std::string& folder) {
  Fd dir;
  return openOwnFolder(folder, dir);
}

base::Result<base::LogSink*> OpenLogFile(const std::string& folder, const std::string& name) {
  Fd dir;
  if (base::Status opened = openOwnFolder(folder, dir); !opened) return std::unexpected(opened.error());
  std::string path = folder + "/" + name;
  int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ELOOP) return base::Fail("open " + path + ": not a regular file (a symbolic link)");
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("open " + path + ": not a regular file");
  }
  // Writes to a regular file never wait anyway; the flag only kept the open from waiting.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return new FdSink(fd);
}

}  // namespace platform
