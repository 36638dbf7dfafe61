#include "app/stop_message.h"

#include <charconv>
#include <string_view>

#include "base/log.h"
#include "platform/fatal_message.h"

namespace app {
namespace {

// "Version N is back; ..." when the line says a new build was taken back to version N.
std::string updateAdvice(std::string_view line) {
  constexpr std::string_view back = "; back to version ";
  auto at = line.rfind(back);
  if (at != std::string_view::npos) {
    std::string_view number = line.substr(at + back.size());
    long version = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), version);
    if (ec == std::errc() && end == number.data() + number.size())
      return "Version " + std::string(number) + " is back; start the program again.";
  }
  return "Start it again later.";
}

std::string advice(Stop why, std::string_view line) {
  switch (why) {
    case Stop::UpdatePhase: return updateAdvice(line);
    case Stop::Capture: return platform::CaptureAdvice;
    case Stop::Launcher: return "Make sure that Steam is installed, then start the program again.";
    case Stop::Window: return "Update the graphics driver, then start the program again.";
  }
  return "";
}

// Text from outside as its log line shows it, and cut: however many lines or bytes it holds, it
// stays one paragraph of a bounded length.
std::string shown(std::string_view text) {
  return base::Clip(base::EscapeLine(text));
}

}  // namespace

std::string StopMessage(Stop why, const std::string& line, const std::string& logPath) {
  std::string text = "ZORV Desktop stopped:\n\n" + shown(line) + "\n\n" + advice(why, line);
  if (!logPath.empty()) text += "\n\nThe log: " + shown(logPath);
  return text;
}

}  // namespace app
