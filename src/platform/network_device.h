#pragma once
// Which of the capture library's devices are network devices. libpcap on Linux also lists
// pseudo-devices that are no network at all (dbus-system, dbus-session, nflog, nfqueue,
// bluetooth-monitor, usbmon*): opening the D-Bus ones joins a message bus and listens to it, and
// may even start a session bus daemon. The game's traffic never passes them.
#include <string>

namespace platform {

// True for a device that carries the machine's network traffic: on Linux a kernel network
// interface, or "any"; on Windows every device (the library lists only adapters there).
bool IsNetworkDevice(const std::string& name);

}  // namespace platform
