#pragma once
// Helpers shared by the Windows files of this folder.
#include <windows.h>

#include <string>

namespace platform::win32 {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
// The system's message for an error code, without the trailing line break.
std::string ErrorText(DWORD code);

}  // namespace platform::win32
