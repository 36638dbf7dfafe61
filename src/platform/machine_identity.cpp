#include "platform/machine_identity.h"

#include <cstdio>
#include <memory>

namespace platform {

std::optional<std::string> FirstLineOfFirst(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) continue;
    // A machine id is 32 digits; a longer line is still taken, up to a size that costs nothing.
    char buffer[4096];
    std::size_t size = std::fread(buffer, 1, sizeof buffer, file.get());
    std::string line(buffer, size);
    line = line.substr(0, line.find('\n'));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

}  // namespace platform
