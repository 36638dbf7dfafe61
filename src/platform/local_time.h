#pragma once
// Local time, converted without the C library's shared buffer (the log converts on other threads).
#include <ctime>
#include <string>

namespace platform {

// `t` as "%H:%M:%S" in the local time zone.
std::string LocalClockText(std::time_t t);

}  // namespace platform
