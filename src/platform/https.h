#pragma once
// HTTP(S) GET with the client's default settings: the system's trusted roots, proxy from the
// environment (HTTPS_PROXY / HTTP_PROXY / NO_PROXY), up to 10 redirects, a 30 s limit on
// connecting; only the schemes http and https, also for redirects.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct HttpLimits {
  std::chrono::milliseconds connect{30000};
  // The whole exchange, redirects and body included; zero means none.
  std::chrono::milliseconds total{0};
  // Abort when (almost) nothing arrives for this long; zero means no such limit.
  std::chrono::milliseconds stall{0};
  int maxRedirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
  // Set when the response's head arrived but reading its body failed; `body` is then partial.
  base::Status bodyError;
};

// An error when no response arrived (name resolution, connection, certificate, redirect or
// time limit).
base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits);

// "30 s", or "1500 ms" when not whole seconds: how the limits read in error texts.
std::string LimitText(std::chrono::milliseconds limit);

}  // namespace platform
