#include "platform/https.h"

namespace platform {

std::string LimitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace platform
