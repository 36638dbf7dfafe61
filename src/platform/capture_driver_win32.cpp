#include "platform/capture_driver.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

const char CaptureLibraryMissing[] = "wpcap.dll is missing: install Npcap or WinPcap";

bool CaptureLibraryPresent() {
  auto system = SystemDirectory();
  // Without the system directory nothing can be said; like any unexpected answer, that counts
  // as present.
  if (!system) return true;
  return !FileMissing(JoinPath(*system, "wpcap.dll")) || !FileMissing(JoinPath(JoinPath(*system, "Npcap"), "wpcap.dll"));
}

base::Result<unsigned long> RunDriverInstaller(const std::string& package) {
  auto system = SystemDirectory();
  if (!system) return std::unexpected(system.error());
  return RunAndWait(JoinPath(*system, "msiexec.exe"), {"/i", package, "/quiet", "/norestart"}, Stdio::Null);
}

}  // namespace platform
