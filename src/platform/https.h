#pragma once
// HTTP(S) GET with the client's default settings: the system's trusted roots, proxy from the
// environment (HTTPS_PROXY / HTTP_PROXY / NO_PROXY), up to 10 redirects, a 30 s limit on
// connecting (TLS handshake included); only the schemes http and https, also for redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// No response body is held beyond this: an executable is a few MB.
inline constexpr std::size_t MaxResponseBody = std::size_t{256} << 20;

struct HttpLimits {
  // Name lookup, connection and TLS handshake together.
  std::chrono::milliseconds connect{30000};
  // The whole exchange, redirects and body included; zero means none.
  std::chrono::milliseconds total{0};
  // Abort when (almost) nothing arrives for this long; zero means no such limit.
  std::chrono::milliseconds stall{0};
  int maxRedirects = 10;
  // A body announced or received beyond this ends the request before it is held.
  std::size_t maxBody = MaxResponseBody;
  // The error's whole text in that case; empty: "Get "<url>": response larger than <max>".
  std::string tooLargeText;
  // Ends the request at once, wherever it is, as a failure: the program is closing.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
  // Set when the response's head arrived but reading its body failed; `body` is then partial.
  std::optional<base::Error> bodyError;
};

// An error when no response arrived (name resolution, connection, certificate, redirect or
// time limit), or when the body is larger than `limits.maxBody` or cannot be held in memory.
base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits);

// "30 s", "1500 ms", or "10 min" for whole minutes beyond one: how the limits read in errors.
std::string LimitText(std::chrono::milliseconds limit);

// The texts both clients give, so that the two builds report a fault alike.
namespace http_text {

// "Get "<url>": ", the start of every error of a request.
std::string Prefix(const std::string& url);

// How far the request had come when a time limit struck.
enum class Stage { Connecting, Handshake, Answer };
// `limit` is the limit that struck; `stalled` when it was the stall limit.
std::string TimedOut(Stage stage, bool stalled, std::chrono::milliseconds limit);

std::string TooManyRedirects(int max);
std::string TooLarge(const std::string& url, const HttpLimits& limits);
std::string NoMemory(std::size_t wanted);
// The connection ended before the announced length had arrived.
std::string ShortBody(std::uint64_t received, std::uint64_t announced);
std::string UnsupportedUrl();
// HttpLimits::stop was requested.
std::string Abandoned();

}  // namespace http_text

}  // namespace platform
