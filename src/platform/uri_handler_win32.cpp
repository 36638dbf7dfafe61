#include "platform/process.h"
#include "platform/uri_handler.h"
#include "platform/win32_util.h"

namespace platform {
namespace {

// Closes a handle when it goes out of scope.
struct Owned {
  HANDLE h = nullptr;
  ~Owned() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

base::Error lastError(const std::string& what) { return base::Error{what + ": " + win32::ErrorText(GetLastError())}; }

}  // namespace

base::Status StartUriHandler(const std::string& uri) {
  // rundll32 by full path from the system directory: the process is elevated, and a rundll32
  // in the current folder or on a user-writable PATH entry must not be picked up.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return lastError("GetSystemDirectoryW");
  std::wstring program = std::wstring(dir, n) + L"\\rundll32.exe";
  std::wstring commandLine =
      win32::Widen(QuoteCommandLine({win32::Narrow(program), "url.dll,FileProtocolHandler", uri}));

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Owned in{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                       nullptr)};
  Owned out{CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                        nullptr)};
  if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE) return lastError("NUL");

  // Only the two null-device handles are inherited, not every inheritable handle we hold.
  HANDLE inherited[] = {in.h, out.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return lastError("InitializeProcThreadAttributeList");
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { DeleteProcThreadAttributeList(a); }
  } cleanup{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    return lastError("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = out.h;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
    return lastError(win32::Narrow(program));
  // Not waited for; we keep no reference to the child.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
}

}  // namespace platform
