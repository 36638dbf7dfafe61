#include "platform/win32_util.h"

#include <shellapi.h>

#include "platform/process.h"

namespace platform {
namespace {

using win32::Handle;

// An inheritable copy of one of our standard handles, or none when we have no such handle.
Handle inheritableCopy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (!own || own == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return Handle(copy);
}

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

}  // namespace

std::vector<std::string> CommandLineArguments() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 0; i < n; ++i) args.push_back(win32::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

namespace {

// CreateProcessW with exactly the three standard handles inherited; the process handle is
// returned, the thread handle closed.
base::Result<Handle> start(const std::string& program, const std::vector<std::string>& args, Stdio stdio) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = win32::Widen(QuoteCommandLine(argv));

  Handle in, out, err;
  if (stdio == Stdio::Null) {
    in = openNul(GENERIC_READ);
    out = openNul(GENERIC_WRITE);
    err = openNul(GENERIC_WRITE);
  } else {
    in = inheritableCopy(STD_INPUT_HANDLE);
    out = inheritableCopy(STD_OUTPUT_HANDLE);
    err = inheritableCopy(STD_ERROR_HANDLE);
  }
  // Only these handles reach the child, whatever else in this process is inheritable.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in.get(), out.get(), err.get()}) {
    if (h) inherit.push_back(h);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  std::vector<unsigned char> attrStorage;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrStorage.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::Fail("start " + program + ": " + win32::ErrorText(GetLastError()));
    }
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(win32::Widen(program).c_str(), commandLine.data(), nullptr, nullptr, !inherit.empty(),
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD startError = GetLastError();
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return base::Fail("start " + program + ": " + win32::ErrorText(startError));
  Handle thread(pi.hThread);
  return Handle(pi.hProcess);
}

}  // namespace

// An elevated process already runs as the user who started it (UAC keeps the account), so
// RunAs makes no difference here.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args, RunAs) {
  auto process = start(program, args, Stdio::Null);
  if (!process) return std::unexpected(process.error());
  return {};
}

base::Result<unsigned long> RunAndWait(const std::string& program, const std::vector<std::string>& args, Stdio stdio) {
  auto started = start(program, args, stdio);
  if (!started) return std::unexpected(started.error());
  Handle process = std::move(*started);

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return base::Fail("wait " + program + ": " + win32::ErrorText(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return base::Fail("wait " + program + ": " + win32::ErrorText(GetLastError()));
  }
  return static_cast<unsigned long>(code);
}

}  // namespace platform
