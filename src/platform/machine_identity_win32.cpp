#include "platform/machine_identity.h"

#include <windows.h>

#include "platform/win32_util.h"

namespace platform {

std::optional<std::string> MachineIdentity() {
  // The 64-bit view, so that a 32-bit build would read the same value as this one.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t value[256];
  DWORD size = sizeof value;
  LSTATUS read = RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value, &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || size < sizeof(wchar_t)) return std::nullopt;
  std::string identity = win32::Narrow(std::wstring(value, size / sizeof(wchar_t) - 1));
  if (identity.empty()) return std::nullopt;
  return identity;
}

}  // namespace platform
