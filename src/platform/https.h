#pragma once
// HTTPS GET with the client's default settings: the system's trusted roots, proxy from the
// environment, up to 10 redirects, a 30 s limit on connecting.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct HttpLimits {
  std::chrono::milliseconds connect{30000};
  // Whole exchange; zero means none.
  std::chrono::milliseconds total{0};
  // Abort when fewer than `stallBytes` arrive within `stall`; zero means no such limit.
  std::chrono::milliseconds stall{0};
  long stallBytes = 1;
  int maxRedirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits);

}  // namespace platform
