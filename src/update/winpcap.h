#pragma once
// The capture driver: is the capture library there, and installing the carried package.
#include "base/error.h"

namespace update {

// False only when the system answers that the capture library does not exist.
bool IsWinpcapInstalled();

// Writes the carried installer package and runs the Windows Installer on it, once per process.
base::Status InstallWinpcap();

}  // namespace update
