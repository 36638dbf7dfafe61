#include <algorithm>

#include "platform/sha256.h"
#include "platform/update_lock.h"
#include "platform/win32_util.h"

namespace platform {

base::Result<std::optional<UpdateLock>> UpdateLock::TryTake(const std::string& executable) {
  // Mutex names take no backslashes: name it by a digest of the path, compared without case
  // as Windows compares paths.
  std::wstring path = win32::Widen(executable);
  CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  Sha256Digest digest = Sha256({reinterpret_cast<const std::uint8_t*>(path.data()), path.size() * sizeof(wchar_t)});
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring name = L"zorv-desktop-update-";
  for (std::uint8_t b : digest) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  // Global: an instance in another session (another user, a service) counts too; Local when
  // this account may not make global objects.
  win32::Handle mutex(CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str()));
  if (!mutex) mutex.reset(CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str()));
  if (!mutex) return base::Fail("update lock: " + win32::ErrorText(GetLastError()));
  switch (WaitForSingleObject(mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go: ours now
      return std::optional<UpdateLock>(UpdateLock(reinterpret_cast<std::intptr_t>(mutex.release())));
    case WAIT_TIMEOUT: return std::optional<UpdateLock>();
    default: return base::Fail("update lock: " + win32::ErrorText(GetLastError()));
  }
}

UpdateLock::~UpdateLock() {
  if (handle_ == closedHandle) return;
  win32::Handle mutex(reinterpret_cast<HANDLE>(handle_));
  ReleaseMutex(mutex.get());
}

}  // namespace platform
