#include "app/stop_message.h"

namespace app {
namespace {

std::string advice(const base::Error& failure) {
  switch (failure.part) {
    case Stop::UpdatePhase:
      if (failure.versionBack)
        return "Version " + std::to_string(*failure.versionBack) + " is back; start the program again.";
      break;
    case Stop::Capture: return "Install Npcap from https://npcap.com, or start the program as administrator.";
    case Stop::Launcher: return "Make sure that Steam is installed, then start the program again.";
    case Stop::Window: return "Update the graphics driver, then start the program again.";
    case Stop::Unknown: break;
  }
  return "Start it again later.";
}

}  // namespace

std::string StopMessage(const base::Error& failure, const std::string& logPath) {
  std::string text = "ZORV Desktop stopped:\n\n" + failure.text + "\n\n" + advice(failure);
  if (!logPath.empty()) text += "\n\nThe log: " + logPath;
  return text;
}

}  // namespace app
