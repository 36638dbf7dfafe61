/*
 * Asks Windows for the temporary, executable and system directories as wide strings, then narrows
 * them to UTF-8.
 */
#include "platform/paths.h"
#include "platform/win32_util.h"

namespace platform {

const char PathSeparator = '\\';

base::Result<std::string> TempDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetTempPathW(MAX_PATH, buf.data());
  if (n > MAX_PATH) {
    // Too small: the answer is the length needed, so ask again with that much room.
    buf.assign(n, L'\0');
    n = GetTempPathW(n, buf.data());
  }
  // Zero is a failure; a second answer larger than the new buffer means the path grew between the
  // calls.
  if (n == 0 || n > buf.size()) return base::Fail(win32::ErrorText(GetLastError()));
  buf.resize(n);
  return TrimTempDirectory(win32::Narrow(buf), '\\');
}

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win32::ErrorText(GetLastError()));
    // A full buffer means the name was truncated, so the buffer doubles (260, 520, 1040…) until
    // the name fits.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return CleanPath(win32::Narrow(buf), '\\');
}

base::Result<std::string> SystemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // An answer of MAX_PATH or more gives the length needed, so a name that long is reported as
  // failure.
  if (n == 0 || n >= MAX_PATH) return base::Fail(win32::ErrorText(GetLastError()));
  return win32::Narrow(std::wstring(buf, n));
}

}  // namespace platform
