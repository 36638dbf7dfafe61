#pragma once
// The capture library that live capture loads, and the installer of its driver.
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// Windows: wpcap.dll in the system directory or its "Npcap" subfolder, counted as missing only
// when the system answers that the file does not exist. Elsewhere: whether libpcap can be loaded.
bool CaptureLibraryPresent();

// What to tell the user when the library is missing and nothing can install it.
extern const char CaptureLibraryMissing[];

// The file name under which the carried driver package is written out.
inline constexpr char DriverPackageName[] = "Win10Pcap-v10.2-5002.msi";

// A driver installer that did its work.
struct DriverInstalled {
  // Set when Windows must restart before capture works: how the installer said so.
  std::optional<std::string> restartNeeded;
};

// Runs the Windows Installer (msiexec from the system directory) quietly on `package`, with
// no standard streams, and waits for it. Its exit status 0, and the two that ask for a restart
// (3010, 1641), count as installed; any other is the error "exit status N". Elsewhere there is
// no installer.
base::Result<DriverInstalled> RunDriverInstaller(const std::string& package);

}  // namespace platform
