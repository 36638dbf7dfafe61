#include "platform/log_file.h"
#include "platform/win32_util.h"

namespace platform {
namespace {

class HandleSink final : public base::LogSink {
 public:
  explicit HandleSink(HANDLE h, bool shared = false) : h_(h), shared_(shared) {}
  void write(std::string_view line) override {
    // Another process (the restarted build) may append to the same file. Windows appends each
    // write whole, but Wine does not, so a lock on one byte far past any content serialises
    // the writers without keeping readers out.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFF0u;
    at.OffsetHigh = 0x7FFFFFFFu;
    bool locked = shared_ && LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    DWORD written = 0;
    WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (locked) UnlockFileEx(h_, 0, 1, 0, &at);
  }

 private:
  HANDLE h_;
  bool shared_;
};

class DebuggerSink final : public base::LogSink {
 public:
  void write(std::string_view line) override { OutputDebugStringW(win32::Widen(std::string(line)).c_str()); }
};

}  // namespace

base::LogSink& StartupLogSink() {
  static base::LogSink* sink = []() -> base::LogSink* {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) return new HandleSink(err);
    return new DebuggerSink;
  }();
  return *sink;
}

base::Result<base::LogSink*> OpenLogFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail("open " + path + ": " + win32::ErrorText(GetLastError()));
  return new HandleSink(h, true);
}

base::Status MakeDirectories(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  // Walk from the first element after the root; existing folders are fine.
  for (std::size_t pos = wide.find(L'\\', 3); ; pos = wide.find(L'\\', pos + 1)) {
    std::wstring partial = wide.substr(0, pos);
    if (!partial.empty() && partial.back() != L':' && !CreateDirectoryW(partial.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) {
        return base::Error{"mkdir " + win32::Narrow(partial) + ": " + win32::ErrorText(e)};
      }
    }
    if (pos == std::wstring::npos) break;
  }
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Error{"mkdir " + path + ": not a directory"};
  }
  return std::nullopt;
}

}  // namespace platform
