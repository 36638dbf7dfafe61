#include "platform/https.h"

namespace platform {

std::string LimitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  if (ms > 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

namespace http_text {
namespace {

std::string sizeText(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string Prefix(const std::string& url) { return "Get \"" + url + "\": "; }

std::string TimedOut(Stage stage, bool stalled, std::chrono::milliseconds limit) {
  if (stalled) return "nothing received for " + LimitText(limit);
  switch (stage) {
    case Stage::Connecting: return "no connection within " + LimitText(limit);
    case Stage::Handshake: return "TLS handshake did not finish within " + LimitText(limit);
    case Stage::Answer: break;
  }
  return "no complete answer within " + LimitText(limit);
}

std::string TooManyRedirects(int max) { return "stopped after " + std::to_string(max) + " redirects"; }

std::string TooLarge(const std::string& url, const HttpLimits& limits) {
  if (!limits.tooLargeText.empty()) return limits.tooLargeText;
  return Prefix(url) + "response larger than " + sizeText(limits.maxBody);
}

std::string NoMemory(std::size_t wanted) {
  return "not enough memory to hold the response (" + std::to_string(wanted) + " bytes)";
}

std::string ShortBody(std::uint64_t received, std::uint64_t announced) {
  return "connection closed after " + std::to_string(received) + " of " + std::to_string(announced) +
         " announced bytes";
}

std::string UnsupportedUrl() { return "unsupported URL (only http and https are fetched)"; }

}  // namespace http_text
}  // namespace platform
