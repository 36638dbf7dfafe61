#pragma once
// Between https.cpp and the two HTTP clients (libcurl, WinHTTP): HttpGet makes the checks both
// share and hands the request to the client of this build, and both hold the body to the size
// cap alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/https.h"
#include "platform/proxy.h"

namespace platform::http_client {

// Per platform: sends a request whose URL and proxy passed HttpGet's checks and reads the
// answer. Every error's text starts with http_text::Prefix(url), as HttpGet's own do.
base::Result<HttpResponse> Fetch(const std::string& url, const UrlParts& parts, const std::optional<ProxyServer>& proxy,
                                 const HttpLimits& limits);

// A response body as it arrives, held to `limits.maxBody`. Each call answers the request's
// whole error when the body cannot be held: beyond the cap, or beyond the memory to be had.
class ResponseBody {
 public:
  ResponseBody(const std::string& url, const HttpLimits& limits, std::vector<std::uint8_t>& body)
      : url_(url), limits_(limits), body_(body) {}

  // The length the server announced for the body.
  base::Status Announce(std::uint64_t length);
  // Room for the whole announced body at once: growing by doubling would need up to twice its
  // size. Done once; Append does it before the first bytes when the client has not.
  base::Status Reserve();
  bool Reserved() const { return reserved_; }
  // Bytes that arrived.
  base::Status Append(const std::uint8_t* data, std::size_t size);

 private:
  base::Error tooLarge() const;
  base::Error noMemory(std::size_t wanted) const;

  const std::string& url_;
  const HttpLimits& limits_;
  std::vector<std::uint8_t>& body_;
  std::uint64_t announced_ = 0;
  bool reserved_ = false;
};

}  // namespace platform::http_client
