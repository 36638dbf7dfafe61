#include <winternl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/health_report.h"
#include "platform/win32_util.h"

namespace platform {
namespace {

constexpr char reportNamePrefix[] = "zorv-desktop-report-";

// The form a parent of this build passes: the prefix and 32 lower-case hexadecimal digits,
// naming the event pair "<name>-started" and "<name>-healthy".
bool isReportName(const std::string& value) {
  std::string prefix = reportNamePrefix;
  if (value.size() != prefix.size() + 32 || !value.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < value.size(); ++i) {
    char c = value[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status setNamed(const std::string& value, const wchar_t* word) {
  std::wstring name = L"Local\\" + win32::Widen(value) + word;
  win32::Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!event || !SetEvent(event.get())) return base::Fail("health report: " + win32::ErrorText(GetLastError()));
  return {};
}

// Whether `handle` is of the kernel type "Event".
bool isEvent(HANDLE handle) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return false;
  constexpr int objectTypeInformation = 2;
  // The answer begins with the type's name; the rest is of no interest here.
  alignas(8) unsigned char buffer[1024];
  ULONG needed = 0;
  if (query(handle, objectTypeInformation, buffer, sizeof buffer, &needed) < 0) return false;
  const auto* type = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return type->Buffer && std::wstring(type->Buffer, type->Length / sizeof(wchar_t)) == L"Event";
}

// An older parent's form: an inheritable event's handle value in decimal. Only a handle that
// this process inherited and that is an event counts: a number that names one of the process's
// own objects is left alone.
base::Status setInherited(const std::string& value) {
  // Kernel handles are non-zero multiples of 4 below 2^32.
  std::uint64_t number = 0;
  bool digits = !value.empty() && value.size() <= 10 && value[0] != '0';
  for (char c : value) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || number % 4 != 0 || number > 0xffffffffu) {
    return base::Fail(std::string("health report: ") + HealthReportVariable + " names no channel");
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT) || !isEvent(handle)) {
    return base::Fail(std::string("health report: ") + HealthReportVariable + " names no inherited event");
  }
  win32::Handle event(handle);
  if (!SetEvent(event.get())) return base::Fail("health report: " + win32::ErrorText(GetLastError()));
  return {};
}

}  // namespace

base::Status ReportStarted() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  if (isReportName(value)) return setNamed(value, L"-started");
  // An older parent waits for "healthy" alone; whether it named a channel is ReportHealthy's to say.
  return {};
}

base::Status ReportHealthy() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  if (isReportName(value)) return setNamed(value, L"-healthy");
  return setInherited(value);
}

}  // namespace platform
