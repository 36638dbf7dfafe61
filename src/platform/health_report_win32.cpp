#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/health_report.h"
#include "platform/win32_util.h"

namespace platform {

base::Status ReportHealthy() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return {};
  const char* value = std::getenv(HealthReportVariable);
  if (!value) return {};
  // A handle value in decimal: kernel handles are non-zero multiples of 4 below 2^32.
  std::string text(value);
  std::uint64_t number = 0;
  bool digits = !text.empty() && text.size() <= 10 && text[0] != '0';
  for (char c : text) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || number % 4 != 0 || number > 0xffffffffu) {
    return base::Fail(std::string("health report: ") + HealthReportVariable + " names no channel");
  }
  win32::Handle event(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number)));
  // SetEvent refuses a handle of any other kind, so a stray value signals nothing else.
  if (!SetEvent(event.get())) {
    DWORD code = GetLastError();
    (void)event.release();  // not ours to close: it may be any handle of this process
    return base::Fail("health report: " + win32::ErrorText(code));
  }
  return {};
}

}  // namespace platform
