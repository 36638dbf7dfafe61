// Appends lines to a log file the way the program does: log_writer <folder> <tag> <count>
// appends to logs.txt in <folder>.
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "platform/log_sinks.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto sink = platform::OpenLogFile(argv[1], "logs.txt");
  if (!sink) return 3;
  base::SetLogSink(*sink);
  int count = std::atoi(argv[3]);
  std::string padding(200, '.');
  for (int i = 0; i < count; ++i) LOGF("%s %d %s", argv[2], i, padding.c_str());
  return 0;
}
