/*
 * Implements HttpGet's checks before the request, the error texts in http_text that both clients
 * share, and ResponseBody, which collects a body within HttpLimits::maxBody. HttpGet fails early
 * when a stop is already requested, the URL does not split, or the proxy check fails; each text
 * starts with Prefix. Otherwise http_client::Fetch does the exchange. When Announce has stored a
 * length, the first Append reserves that much once and then copies chunks, and a bad_alloc becomes
 * an error text.
 */
#include "platform/https.h"

#include <new>

#include "base/log.h"

#include "platform/https_client.h"
#include "platform/proxy.h"

namespace platform {

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits) {
  std::string prefix = http_text::Prefix(url);
  // Checking stop first means a closing program starts no URL parsing or proxy lookup.
  if (limits.stop.stop_requested()) return base::Fail(prefix + http_text::Abandoned());
  auto parts = SplitUrl(url);
  if (!parts) return base::Fail(prefix + http_text::UnsupportedUrl());
  auto proxy = CheckedProxy(url);
  if (!proxy) return base::Fail(prefix + proxy.error().text);
  return http_client::Fetch(url, *parts, *proxy, limits);
}

std::string LimitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  // Only multiples of a minute above 60000 read as minutes. 120000 gives "2 min", 60000 gives "60
  // s", 30000 gives "30 s" and 1500 gives "1500 ms".
  if (ms > 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

namespace http_text {
namespace {

std::string sizeText(std::size_t bytes) {
  // Only exact multiples of 2^20 read as MiB: 268435456 gives "256 MiB", 1000 gives "1000 bytes".
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// The URL may come from the manifest, so it is cut like any text from outside.
std::string Prefix(const std::string& url) {
  return "Get \"" + base::Clip(url) + "\": ";
}

std::string TimedOut(Stage stage, bool stalled, std::chrono::milliseconds limit) {
  // A stall takes precedence over the stage the request had reached.
  if (stalled) return "nothing received for " + LimitText(limit);
  switch (stage) {
    case Stage::Connecting: return "no connection within " + LimitText(limit);
    case Stage::Handshake: return "TLS handshake did not finish within " + LimitText(limit);
    case Stage::Answer: break;
  }
  return "no complete answer within " + LimitText(limit);
}

std::string TooManyRedirects(int max) {
  return "stopped after " + std::to_string(max) + " redirects";
}

std::string TooLarge(const std::string& url, const HttpLimits& limits) {
  // A custom text replaces the whole message, the "Get" prefix included.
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

std::string UnsupportedUrl() {
  return "unsupported URL (only http and https are fetched)";
}

std::string Abandoned() {
  return "abandoned: the program is closing";
}

}  // namespace http_text

namespace http_client {

base::Status ResponseBody::Announce(std::uint64_t length) {
  announced_ = length;
  // The length is stored even when too large; the error only reports the limit.
  if (length > limits_.maxBody) return std::unexpected(tooLarge());
  return {};
}

base::Status ResponseBody::Reserve() {
  // Reserves at most once and only for a known non-zero length. `reserved_` is set first, so a
  // failed reservation is not tried again.
  if (reserved_ || announced_ == 0) return {};
  reserved_ = true;
  try {
    body_.reserve(static_cast<std::size_t>(announced_));
  } catch (const std::bad_alloc&) {
    return std::unexpected(noMemory(static_cast<std::size_t>(announced_)));
  }
  return {};
}

base::Status ResponseBody::Append(const std::uint8_t* data, std::size_t size) {
  // The body never exceeds maxBody, so the subtraction cannot wrap. With maxBody 10, a body of 8
  // and 3 new bytes, 3 > 2 fails.
  if (size > limits_.maxBody - body_.size()) return std::unexpected(tooLarge());
  if (base::Status reserved = Reserve(); !reserved) return reserved;
  try {
    body_.insert(body_.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    // Reports the size the body would have had after this append.
    return std::unexpected(noMemory(body_.size() + size));
  }
  return {};
}

base::Error ResponseBody::tooLarge() const {
  return base::Error{http_text::TooLarge(url_, limits_)};
}

base::Error ResponseBody::noMemory(std::size_t wanted) const {
  return base::Error{http_text::Prefix(url_) + http_text::NoMemory(wanted)};
}

}  // namespace http_client
}  // namespace platform
