/*
 * Counts this process's threads in a system-wide thread snapshot, keeping only entries whose owner
 * process ID is this process's.
 */
#include "platform/win32_util.h"

#include <tlhelp32.h>

#include "platform/thread_count.h"

namespace platform {

std::size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  // Thread32First needs dwSize set to the structure's size before the first call.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++n;
  CloseHandle(snapshot);
  return n;
}

}  // namespace platform
