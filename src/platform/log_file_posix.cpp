/*
 * POSIX log destinations: FdSink writes each line with one write call and ignores its result.
 * StartupLogSink hands out one shared sink over standard error, OpenLogFile makes a new,
 * never-closed sink per opened file, and MakeDirectories creates each path prefix in turn.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/log_file.h"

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

}  // namespace

base::LogSink& StartupLogSink() {
  static auto* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

base::Result<base::LogSink*> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  return new FdSink(fd);
}

base::Status MakeDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: for "/a/b" this gives "/a", then npos and the
    // whole "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error{"mkdir " + partial + ": " + std::strerror(errno)};
    }
  }
  struct stat st {};
  // mkdir's EEXIST also covers a plain file of that name, so the final path is checked to be a
  // folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error{"mkdir " + path + ": not a directory"};
  }
  return std::nullopt;
}

}  // namespace platform
