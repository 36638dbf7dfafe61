#pragma once
// The capture library that live capture loads, and the installer of its driver.
#include <string>

#include "base/error.h"

namespace platform {

// Windows: wpcap.dll in the system directory or its "Npcap" subfolder, counted as missing only
// when the system answers that the file does not exist. Elsewhere: whether libpcap can be loaded.
bool CaptureLibraryPresent();

// What to tell the user when the library is missing and nothing can install it.
extern const char CaptureLibraryMissing[];

// Runs the Windows Installer (msiexec from the system directory) quietly on `package`, with
// no standard streams, and waits for it: its exit code. Elsewhere there is no installer.
base::Result<unsigned long> RunDriverInstaller(const std::string& package);

}  // namespace platform
