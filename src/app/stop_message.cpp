#include "app/stop_message.h"

#include <string_view>

#include "base/log.h"
#include "platform/fatal_message.h"

namespace app {
namespace {

std::string advice(const base::Error& failure) {
  switch (failure.part) {
    case Stop::UpdatePhase:
      if (failure.versionBack)
        return "Version " + std::to_string(*failure.versionBack) + " is back; start the program again.";
      break;
    case Stop::Capture: return platform::CaptureAdvice;
    case Stop::Launcher: return "Make sure that Steam is installed, then start the program again.";
    case Stop::Window: return "Update the graphics driver, then start the program again.";
    case Stop::Unknown: break;
  }
  return "Start it again later.";
}

// Text from outside as its log line shows it, and cut: however many lines or bytes it holds, it
// stays one paragraph of a bounded length.
std::string shown(std::string_view text) {
  return base::Clip(base::EscapeLine(text));
}

}  // namespace

std::string StopMessage(const base::Error& failure, const std::string& logPath) {
  std::string text = "ZORV Desktop stopped:\n\n" + shown(failure.text) + "\n\n" + advice(failure);
  if (!logPath.empty()) text += "\n\nThe log: " + shown(logPath);
  return text;
}

}  // namespace app
