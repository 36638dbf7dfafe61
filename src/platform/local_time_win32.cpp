#include <ctime>

#include "platform/local_time.h"

namespace platform {

std::string LocalClockText(std::time_t t) {
  std::tm local{};
  char text[16] = {};
  if (localtime_s(&local, &t) != 0) return "??:??:??";
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace platform
