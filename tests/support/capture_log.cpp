#include "support/capture_log.h"

#include <algorithm>

namespace testing_support {

std::vector<std::string> CapturedLog::Messages() {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    // "YYYY/MM/DD hh:mm:ss file:line: message\n"
    std::size_t sourceStart = line.find(' ', 11);
    std::size_t cut = line.find(": ", sourceStart);
    std::string message = cut == std::string::npos ? line : line.substr(cut + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(message);
  }
  return out;
}

bool CapturedLog::Contains(const std::string& message) {
  auto all = Messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

}  // namespace testing_support
