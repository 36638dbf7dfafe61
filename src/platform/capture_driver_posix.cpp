/*
 * Checks for libpcap by loading each known name in turn and closing the first one that loads.
 * There is no driver installer here, so installing fails with the same missing-library text.
 */
#include <dlfcn.h>

#include "platform/capture_driver.h"
#include "platform/capture_library_api.h"

namespace platform {

const char CaptureLibraryMissing[] =
    "libpcap is missing: install the system's libpcap package (libpcap.so.1 or libpcap.so.0.8)";

bool CaptureLibraryPresent() {
  auto names = pcap::LibraryLocations();
  for (const std::string& name : *names) {
    if (void* lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(lib);
      return true;
    }
  }
  return false;
}

base::Result<DriverInstalled> RunDriverInstaller(const std::string&) {
  return base::Fail(CaptureLibraryMissing);
}

}  // namespace platform
