/*
 * Looks for the capture library at its known system paths and runs the Windows Installer on a
 * driver package. It turns msiexec's exit status into installed, installed with a restart needed,
 * or an error.
 */
#include "platform/capture_driver.h"
#include "platform/capture_library_api.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

const char CaptureLibraryMissing[] = "wpcap.dll is missing: install Npcap or WinPcap";

bool CaptureLibraryPresent() {
  auto locations = pcap::LibraryLocations();
  // Without the system directory nothing can be said; like any unexpected answer, that counts
  // as present.
  if (!locations) return true;
  for (const std::string& path : *locations) {
    if (!FileMissing(path)) return true;
  }
  return false;
}

base::Result<DriverInstalled> RunDriverInstaller(const std::string& package) {
  auto system = SystemDirectory();
  if (!system) return std::unexpected(system.error());
  auto code = RunAndWait(JoinPath(*system, "msiexec.exe"), {"/i", package, "/quiet", "/norestart"}, Stdio::Null);
  if (!code) return std::unexpected(code.error());
  // A status of 3010 gives installed, with restartNeeded set to "msiexec " followed by the exit
  // status text. A status such as 1603 falls through to an error that carries that text alone.
  switch (*code) {
    case 0: return DriverInstalled{};
    case 3010:  // ERROR_SUCCESS_REBOOT_REQUIRED
    case 1641:  // ERROR_SUCCESS_REBOOT_INITIATED
      return DriverInstalled{"msiexec " + ExitStatusText(*code)};
  }
  return base::Fail(ExitStatusText(*code));
}

}  // namespace platform
