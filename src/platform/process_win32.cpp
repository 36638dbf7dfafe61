#include "platform/win32_util.h"

#include <bcrypt.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <utility>
#include <vector>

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
// returned, the thread handle closed. With a `job` the process is in it before its first
// instruction, so whatever it starts is in it too; when it cannot be put there (Windows 7, where
// a process already in a job joins no other), `job` is closed and set to null.
base::Result<Handle> start(const std::string& program, const std::vector<std::string>& args, Stdio stdio,
                           HANDLE extra = nullptr, std::wstring* environment = nullptr, Handle* job = nullptr) {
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
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | (job && *job ? CREATE_SUSPENDED : 0);
  BOOL ok = CreateProcessW(win32::Widen(program).c_str(), commandLine.data(), nullptr, nullptr, !inherit.empty(), flags,
                           environment ? environment->data() : nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startError = GetLastError();
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return base::Fail("start " + program + ": " + win32::ErrorText(startError));
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);
  if (flags & CREATE_SUSPENDED) {
    if (!AssignProcessToJobObject(job->get(), process.get())) job->reset();
    ResumeThread(thread.get());
  }
  return process;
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

namespace {

// "zorv-desktop-report-" and 32 random hexadecimal digits: a name that no other program can
// guess, so none can signal in the child's place or squat on it.
base::Result<std::string> newReportName() {
  std::uint8_t random[16];
  if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return base::Fail("no random numbers for the report channel");
  }
  static const char digits[] = "0123456789abcdef";
  std::string name = "zorv-desktop-report-";
  for (std::uint8_t b : random) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name;
}

// A manual-reset event of that name, made new here: set once by the child, it stays set.
base::Result<Handle> newReportEvent(const std::string& name, const wchar_t* word) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + win32::Widen(name) + word).c_str()));
  if (!event) return base::Fail("report channel: " + win32::ErrorText(GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) return base::Fail("report channel: the name is taken");
  return event;
}

// A job for a new build and whatever it starts. Closing its handle ends nothing: a healthy build
// and its processes outlive the one that started it. A process that asks to break away may
// (Windows 7 nests no jobs, and some programs, such as a browser's sandbox, make their own).
// Null when none can be made: the build then runs alone, and End reaches it alone.
Handle newFamilyJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

base::Result<ReportingChild> StartReporting(const std::string& program, const std::vector<std::string>& args) {
  auto name = newReportName();
  if (!name) return base::Fail("start " + program + ": " + name.error().text);
  auto started = newReportEvent(*name, L"-started");
  if (!started) return base::Fail("start " + program + ": " + started.error().text);
  auto healthy = newReportEvent(*name, L"-healthy");
  if (!healthy) return base::Fail("start " + program + ": " + healthy.error().text);
  std::wstring environment = environmentWith(HealthReportVariable, *name);
  Handle job = newFamilyJob();
  auto process = start(program, args, Stdio::Inherit, nullptr, &environment, &job);
  if (!process) return std::unexpected(process.error());
  return ReportingChild(program, reinterpret_cast<std::intptr_t>(process->release()), -1,
                        reinterpret_cast<std::intptr_t>(started->release()),
                        reinterpret_cast<std::intptr_t>(healthy->release()),
                        job ? reinterpret_cast<std::intptr_t>(job.release()) : -1);
}

ReportingChild::~ReportingChild() {
  for (std::intptr_t h : {process_, started_, healthy_, job_}) {
    if (h != none) CloseHandle(reinterpret_cast<HANDLE>(h));
  }
}

base::Result<ReportingChild::Word> ReportingChild::NextWord(std::stop_token stop) {
  if (ended_) return Word::Ended;
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return base::Fail("wait " + program_ + ": " + win32::ErrorText(GetLastError()));
  std::stop_callback woken(stop, [&wake] { SetEvent(wake.get()); });
  // In this order: a word set just before the end comes first.
  std::vector<HANDLE> waits;
  std::vector<Word> words;
  if (!saidStarted_ && !saidHealthy_) {
    waits.push_back(reinterpret_cast<HANDLE>(started_));
    words.push_back(Word::Started);
  }
  if (!saidHealthy_) {
    waits.push_back(reinterpret_cast<HANDLE>(healthy_));
    words.push_back(Word::Healthy);
  }
  waits.push_back(reinterpret_cast<HANDLE>(process_));
  words.push_back(Word::Ended);
  waits.push_back(wake.get());
  words.push_back(Word::Stopped);
  DWORD got = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
  if (got >= WAIT_OBJECT_0 + waits.size()) {
    return base::Fail("wait " + program_ + ": " + win32::ErrorText(GetLastError()));
  }
  Word word = words[got - WAIT_OBJECT_0];
  if (word == Word::Started) saidStarted_ = true;
  if (word == Word::Healthy) saidHealthy_ = true;
  if (word == Word::Ended) ended_ = true;
  return word;
}

void ReportingChild::End() {
  if (job_ != none && TerminateJobObject(reinterpret_cast<HANDLE>(job_), 1)) return;
  TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

base::Result<unsigned long> ReportingChild::Wait() {
  return waitFor(reinterpret_cast<HANDLE>(process_), program_);
}

}  // namespace platform
