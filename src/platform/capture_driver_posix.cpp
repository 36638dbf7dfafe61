#include <dlfcn.h>

#include "platform/capture_driver.h"

namespace platform {

const char CaptureLibraryMissing[] =
    "libpcap is missing: install the system's libpcap package (libpcap.so.1 or libpcap.so.0.8)";

bool CaptureLibraryPresent() {
  for (const char* name : {"libpcap.so.1", "libpcap.so.0.8"}) {
    if (void* lib = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(lib);
      return true;
    }
  }
  return false;
}

base::Result<unsigned long> RunDriverInstaller(const std::string&) { return base::Fail(CaptureLibraryMissing); }

}  // namespace platform
