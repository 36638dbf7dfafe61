#include "platform/memory_integrity.h"

#include <windows.h>
#include <winternl.h>

namespace platform {
namespace {

// From the Windows DDK: not in MinGW's headers.
constexpr SYSTEM_INFORMATION_CLASS systemCodeIntegrityInformation = static_cast<SYSTEM_INFORMATION_CLASS>(103);
constexpr ULONG codeIntegrityHvciKmciEnabled = 0x400;

struct CodeIntegrityInformation {
  ULONG Length;
  ULONG CodeIntegrityOptions;
};

using QuerySystemInformation = LONG(WINAPI*)(SYSTEM_INFORMATION_CLASS, void*, ULONG, ULONG*);

// What the running kernel enforces. ntdll is always loaded; the function is looked up so that
// the program keeps no import that older systems or Wine might lack.
bool runningOn() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (!query) return false;
  CodeIntegrityInformation info{sizeof info, 0};
  if (query(systemCodeIntegrityInformation, &info, sizeof info, nullptr) < 0) return false;
  return (info.CodeIntegrityOptions & codeIntegrityHvciKmciEnabled) != 0;
}

// What the system is set to do: Windows Security's switch writes this value.
bool configuredOn() {
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  LSTATUS read = RegGetValueW(HKEY_LOCAL_MACHINE,
                              L"SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\"
                              L"HypervisorEnforcedCodeIntegrity",
                              L"Enabled", RRF_RT_REG_DWORD, nullptr, &enabled, &size);
  return read == ERROR_SUCCESS && enabled == 1;
}

}  // namespace

bool MemoryIntegrityOn() {
  return runningOn() || configuredOn();
}

}  // namespace platform
