#pragma once
// Helpers shared by the Windows files of this folder.
#include <windows.h>

#include <string>
#include <utility>

namespace platform::win32 {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// The system's message for an error code, without the trailing line break; "Windows error
// <code>" when the system has none.
std::string ErrorText(DWORD code);
// The message from `module`'s own message table (WinHTTP keeps its errors there), without the
// trailing line break; empty when the module has none for `code`.
std::string ErrorText(DWORD code, HMODULE module);

// Starts Winsock once for the process and leaves it running (the process ends without
// clean-up); false when it could not be started.
bool StartWinsock();

// Owns one handle and closes it with `Close` (a callable that returns the API's BOOL). Both of
// the API's "no handle" answers count as none: CreateFileW gives INVALID_HANDLE_VALUE, most
// other calls nullptr.
template <typename Close>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // For calls that hand the handle out through a pointer; whatever was held is closed first.
  HANDLE* put() {
    reset();
    return &h_;
  }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    close();
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  // Closes now and tells whether closing succeeded (a close can report a failed write).
  bool close() { return !h_ || Close{}(release()) != FALSE; }

 private:
  HANDLE h_ = nullptr;
};

struct CloseKernelHandle {
  BOOL operator()(HANDLE h) const { return CloseHandle(h); }
};
// A kernel object's handle: file, process, thread, mutex, event, token.
using Handle = OwnedHandle<CloseKernelHandle>;

}  // namespace platform::win32
