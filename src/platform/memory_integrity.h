#pragma once
// Whether Windows enforces code integrity in its hypervisor ("memory integrity"): a kernel
// driver that is not built for it, such as the carried Win10Pcap driver, is then refused.

namespace platform {

// True when the running system says memory integrity is on, or when it is configured on (and
// so will be on after the next restart). Elsewhere: false.
bool MemoryIntegrityOn();

}  // namespace platform
