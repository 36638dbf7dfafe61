#include "platform/win32_util.h"

#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <utility>

#include "platform/health_report.h"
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

// CreateProcessW with exactly the three standard handles (and `extra`, when given) inherited,
// and `environment` (a block of UTF-16 strings) or this process's; the process handle is
// returned, the thread handle closed.
base::Result<Handle> start(const std::string& program, const std::vector<std::string>& args, Stdio stdio,
                           HANDLE extra = nullptr, std::wstring* environment = nullptr) {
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
  for (HANDLE h : {in.get(), out.get(), err.get(), extra}) {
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
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                           environment ? environment->data() : nullptr, nullptr, &si.StartupInfo, &pi);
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

namespace {

base::Result<unsigned long> waitFor(HANDLE process, const std::string& program) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return base::Fail("wait " + program + ": " + win32::ErrorText(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return base::Fail("wait " + program + ": " + win32::ErrorText(GetLastError()));
  }
  return static_cast<unsigned long>(code);
}

// This process's environment as CreateProcessW takes it, with `name` set to `value` in place of
// any earlier value.
std::wstring environmentWith(const std::string& name, const std::string& value) {
  std::wstring wideName = win32::Widen(name);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e && *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    bool same = entry.size() > wideName.size() && entry[wideName.size()] == L'=' &&
                CompareStringOrdinal(entry.c_str(), static_cast<int>(wideName.size()), wideName.c_str(),
                                     static_cast<int>(wideName.size()), TRUE) == CSTR_EQUAL;
    if (!same) block += entry + L'\0';
  }
  if (strings) FreeEnvironmentStringsW(strings);
  block += wideName + L'=' + win32::Widen(value) + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

base::Result<unsigned long> RunAndWait(const std::string& program, const std::vector<std::string>& args, Stdio stdio) {
  auto started = start(program, args, stdio);
  if (!started) return std::unexpected(started.error());
  return waitFor(started->get(), program);
}

base::Result<ReportingChild> StartReporting(const std::string& program, const std::vector<std::string>& args) {
  // A manual-reset event: the child sets it once, and it stays set for the wait below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle event(CreateEventW(&sa, TRUE, FALSE, nullptr));
  if (!event) return base::Fail("start " + program + ": " + win32::ErrorText(GetLastError()));
  std::wstring environment =
      environmentWith(HealthReportVariable, std::to_string(reinterpret_cast<std::uintptr_t>(event.get())));
  auto process = start(program, args, Stdio::Inherit, event.get(), &environment);
  if (!process) return std::unexpected(process.error());
  return ReportingChild(program, reinterpret_cast<std::intptr_t>(process->release()),
                        reinterpret_cast<std::intptr_t>(event.release()));
}

ReportingChild::ReportingChild(ReportingChild&& other) noexcept
    : program_(std::move(other.program_)),
      process_(std::exchange(other.process_, none)),
      report_(std::exchange(other.report_, none)) {}

ReportingChild::~ReportingChild() {
  for (std::intptr_t h : {process_, report_}) {
    if (h != none) CloseHandle(reinterpret_cast<HANDLE>(h));
  }
}

base::Result<bool> ReportingChild::WaitForReport() {
  // The event first: a child that reported and ended at once has reported.
  HANDLE both[] = {reinterpret_cast<HANDLE>(report_), reinterpret_cast<HANDLE>(process_)};
  switch (WaitForMultipleObjects(2, both, FALSE, INFINITE)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_OBJECT_0 + 1: return false;
    default: return base::Fail("wait " + program_ + ": " + win32::ErrorText(GetLastError()));
  }
}

base::Result<unsigned long> ReportingChild::Wait() {
  return waitFor(reinterpret_cast<HANDLE>(process_), program_);
}

}  // namespace platform
