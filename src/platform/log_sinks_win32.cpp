#include "platform/files.h"
#include "platform/log_sinks.h"
#include "platform/win32_util.h"

#include <aclapi.h>

#include <memory>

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

// This process's own account: the owner of what it makes when it does not run elevated.
bool isOwnAccount(PSID sid) {
  win32::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return false;
  return EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid) != FALSE;
}

base::Status checkFolder(const std::string& folder) {
  // Opened as itself: a junction or a symbolic link is seen as one, not followed.
  win32::Handle dir(CreateFileW(win32::Widen(folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return base::Fail(folder + ": " + win32::ErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info))
    return base::Fail(folder + ": " + win32::ErrorText(GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Fail(folder + ": not a real folder (a junction or link)");
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD e = GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor);
  if (e != ERROR_SUCCESS) return base::Fail(folder + ": " + win32::ErrorText(e));
  bool trusted = isOwnAccount(owner) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                 IsWellKnownSid(owner, WinLocalSystemSid);
  LocalFree(descriptor);
  if (!trusted) return base::Fail(folder + ": owned by another account");
  return {};
}

}  // namespace

base::LogSink& StartupLogSink() {
  static base::LogSink* sink = []() -> base::LogSink* {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) return new HandleSink(err);
    return new DebuggerSink;
  }();
  return *sink;
}

// A GUI program: its standard error is no terminal that a user reads.
base::LogSink* WithTerminal(base::LogSink* file) {
  return file;
}

base::Status MakeOwnFolder(const std::string& folder) {
  if (base::Status made = MakeDirectories(folder); !made) return made;
  return checkFolder(folder);
}

base::Result<base::LogSink*> OpenLogFile(const std::string& folder, const std::string& name) {
  if (base::Status own = MakeOwnFolder(folder); !own) return std::unexpected(own.error());
  std::string path = folder + "\\" + name;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  win32::Handle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return base::Fail("open " + path + ": " + win32::ErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return base::Fail("open " + path + ": not a regular file");
  }
  // Never closed: the log writes to it until the process ends.
  return new HandleSink(file.release(), true);
}

}  // namespace platform
