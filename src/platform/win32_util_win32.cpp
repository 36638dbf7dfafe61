/*
 * UTF-8 and UTF-16 conversion, Windows error text and a one-time Winsock start, for the platform's
 * Windows files. Both conversions first call the API with a null buffer to get the output length,
 * then convert into a string of exactly that size.
 */
#include <winsock2.h>

#include "platform/win32_util.h"

namespace platform::win32 {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// FormatMessageW's text for `code` from `source` (the system's table or a module's), without
// the trailing line break; empty when there is none.
std::wstring message(DWORD code, DWORD source, HMODULE module) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // n is the message length in characters, without a terminator. With
  // FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text, and LocalFree releases it.
  std::wstring out = n ? std::wstring(text, n) : L"";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ')) out.pop_back();
  return out;
}

}  // namespace

std::string ErrorText(DWORD code) {
  std::wstring text = message(code, FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
  if (text.empty()) return "Windows error " + std::to_string(code);
  return Narrow(text);
}

std::string ErrorText(DWORD code, HMODULE module) {
  return Narrow(message(code, FORMAT_MESSAGE_FROM_HMODULE, module));
}

bool StartWinsock() {
  // A function-local static is initialised once, even with concurrent callers. So WSAStartup runs
  // only on the first call, and later calls return its result.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace platform::win32
